// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "locale-data.h"
#include "sandbox.h"
#include "test-helpers.h"
#include "vconsole-data.h"
#include "x11-data.h"

namespace {

using Opt = std::optional<std::string>;
using Fields = std::vector<std::string>;

// The set fields of a group as NAME=value items.
Fields set_fields(std::initializer_list<std::pair<const char*, const Opt*>> fields) {
    Fields out;
    for (const auto& [name, value] : fields)
        if (*value)
            out.push_back(std::string{name} + "=" + **value);
    return out;
}

std::string x11_text(const char* layout) {
    return std::string{"Section \"InputClass\"\nOption \"XkbLayout\" \""} + layout + "\"\nEndSection\n";
}

// One settings group as the tracking sees it: its file, three versions of it, and what a reader
// makes of each.
struct Group {
    const char* name;
    const char* file;
    ChangeTracking Context::*tracking;
    std::string first, second, same_time;
    Fields first_fields, second_fields;
    int (*read)(Context&, GDBusMessage*);
    int (*write)(Context&);
    Fields (*fields)(const Context&);
    // A change of our own, and the group as it reads after it was written.
    void (*change)(Context&);
    Fields changed_fields;
    // A value the writer refuses before it touches anything.
    void (*spoil)(Context&);
};

const Group groups[] = {
    {"locale",
     "etc/locale.conf",
     &Context::locale_tracking,
     // Read values are pruned and foreign lines left out.
     "LANG=de_DE.UTF-8\nLC_MESSAGES=de_DE.UTF-8\nFOO=bar\n",
     "LANG=fr_FR.UTF-8\n",
     "LANG=it_IT.UTF-8\n",
     {"LANG=de_DE.UTF-8"},
     {"LANG=fr_FR.UTF-8"},
     locale_read_data,
     [](Context& c) {
         std::optional<std::vector<std::string>> written;
         int r = locale_write_data(c, written);
         // A refused write reports nothing as written.
         EXPECT_TRUE(r >= 0 || !written);
         return r;
     },
     locale_list,
     [](Context& c) { c.locale_values[VARIABLE_LC_TIME] = "en_GB.UTF-8"; },
     {"LANG=fr_FR.UTF-8", "LC_TIME=en_GB.UTF-8"},
     [](Context& c) {
         c.locale_values[VARIABLE_LC_TIME] = std::string{"en\0GB", 5};
     }},
    {"vconsole",
     "etc/vconsole.conf",
     &Context::vc_tracking,
     "FONT=eurlatgr\nKEYMAP=de\n",
     "KEYMAP=fr\n",
     "KEYMAP=it\n",
     {"KEYMAP=de"},
     {"KEYMAP=fr"},
     vconsole_read_data,
     vconsole_write_data,
     [](const Context& c) {
         return set_fields({{"KEYMAP", &c.vc_keymap}, {"KEYMAP_TOGGLE", &c.vc_keymap_toggle}});
     },
     [](Context& c) { c.vc_keymap_toggle = "us"; },
     {"KEYMAP=fr", "KEYMAP_TOGGLE=us"},
     [](Context& c) {
         c.vc_keymap = std::string{"d\0e", 3};
     }},
    {"x11",
     "etc/X11/xorg.conf.d/00-keyboard.conf",
     &Context::x11_tracking,
     x11_text("de"),
     x11_text("fr"),
     x11_text("it"),
     {"XkbLayout=de"},
     {"XkbLayout=fr"},
     x11_read_data,
     x11_write_data,
     [](const Context& c) {
         return set_fields({{"XkbLayout", &c.x11_layout},
                            {"XkbModel", &c.x11_model},
                            {"XkbVariant", &c.x11_variant},
                            {"XkbOptions", &c.x11_options}});
     },
     [](Context& c) { c.x11_model = "pc105"; },
     {"XkbLayout=fr", "XkbModel=pc105"},
     [](Context& c) { c.x11_layout = "d\"e"; }},
};

}  // namespace

TEST(ChangeTracking, ParsesOncePerChange) {
    for (const Group& g : groups) {
        SCOPED_TRACE(g.name);
        SandboxRoot root;
        std::string path = root.write(g.file, g.first);
        Context c;
        auto m1 = new_message();
        ASSERT_EQ(g.read(c, m1.get()), 0);
        EXPECT_EQ(g.fields(c), g.first_fields);
        const ChangeTracking& tracking = c.*g.tracking;
        EXPECT_EQ(tracking.parses, 1U);

        // The same message never looks at the file again, even after it changed.
        root.write(g.file, g.second);
        touch_later(path, 7);
        ASSERT_EQ(g.read(c, m1.get()), 0);
        EXPECT_EQ(g.fields(c), g.first_fields);
        EXPECT_EQ(tracking.parses, 1U);

        // A new message sees the new time.
        auto m2 = new_message();
        ASSERT_EQ(g.read(c, m2.get()), 0);
        EXPECT_EQ(g.fields(c), g.second_fields);
        EXPECT_EQ(tracking.parses, 2U);
        auto m3 = new_message();
        ASSERT_EQ(g.read(c, m3.get()), 0);
        EXPECT_EQ(tracking.parses, 2U);

        // New content behind the same modification time is not parsed.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        root.write(g.file, g.same_time);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        auto m4 = new_message();
        ASSERT_EQ(g.read(c, m4.get()), 0);
        EXPECT_EQ(g.fields(c), g.second_fields);
        EXPECT_EQ(tracking.parses, 2U);

        // Our own write is not parsed back; somebody else's edit is.
        g.change(c);
        ASSERT_EQ(g.write(c), 0);
        auto m5 = new_message();
        ASSERT_EQ(g.read(c, m5.get()), 0);
        EXPECT_EQ(tracking.parses, 2U);
        EXPECT_EQ(g.fields(c), g.changed_fields);
        touch_later(path, 7);
        auto m6 = new_message();
        ASSERT_EQ(g.read(c, m6.get()), 0);
        EXPECT_EQ(tracking.parses, 3U);
        EXPECT_EQ(g.fields(c), g.changed_fields);
    }
}

// A write that fails leaves the group to be read from the file again: what the caller stored is
// not taken for what is on disk.
TEST(ChangeTracking, FailedWriteShowsTheFileAgain) {
    for (const Group& g : groups) {
        SCOPED_TRACE(g.name);
        SandboxRoot root;
        root.write(g.file, g.first);
        Context c;
        auto m1 = new_message();
        ASSERT_EQ(g.read(c, m1.get()), 0);
        g.spoil(c);
        EXPECT_EQ(g.write(c), -EINVAL);
        EXPECT_EQ(root.read(g.file), g.first);
        ASSERT_EQ(g.read(c, m1.get()), 0);
        EXPECT_EQ(g.fields(c), g.first_fields);
        EXPECT_EQ((c.*g.tracking).parses, 2U);
    }
}
