// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "env-file.h"
#include "sandbox.h"
#include "test-helpers.h"
#include "vconsole-data.h"

namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t unset = std::nullopt;
// Relative to the temporary root, never to the real /etc.
constexpr const char* VCONSOLE_CONF = "etc/vconsole.conf";

// What the file says, as the shell would read it; nullopt when there is no file.
std::optional<std::vector<std::string>> assignments(const SandboxRoot& root) {
    if (!root.exists(VCONSOLE_CONF))
        return std::nullopt;
    std::vector<std::string> list;
    // EXPECT and not ASSERT, since a fatal assertion can be used only in a function returning
    // void.
    EXPECT_EQ(load_env_file(root.path(VCONSOLE_CONF), list), 0);
    return list;
}

struct ReadCase {
    const char* name;
    const char* text;
    Opt keymap;
    Opt toggle;
};

// The last assignment decides even when it is empty: "KEYMAP=de" followed by "KEYMAP=" leaves the
// keymap unset and does not fall back to "de".
const ReadCase read_cases[] = {
    {"both", "KEYMAP=de\nKEYMAP_TOGGLE=us\n", "de", "us"},
    {"quoted, commented, foreign", "# console\nFONT=eurlatgr\nKEYMAP=\"de-latin1\"\n", "de-latin1", unset},
    {"last assignment wins", "KEYMAP=us\nKEYMAP=fr\n", "fr", unset},
    {"neither", "FONT=eurlatgr\n", unset, unset},
    {"empty assignments read as unset", "KEYMAP=\nKEYMAP_TOGGLE=\"\"\n", unset, unset},
    {"an empty last assignment unsets", "KEYMAP=de\nKEYMAP=\n", unset, unset},
};

}  // namespace

TEST(VConsoleData, ReadsTheTwoVariables) {
    for (const ReadCase& t : read_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        root.write(VCONSOLE_CONF, t.text);
        Context c;
        // Both fields start with a value that no row expects, so a variable absent from the file
        // shows that the read clears its field.
        c.vc_keymap = "stale";
        c.vc_keymap_toggle = "stale";
        ASSERT_EQ(vconsole_read_data(c, nullptr), 0);
        EXPECT_EQ(c.vc_keymap, t.keymap);
        EXPECT_EQ(c.vc_keymap_toggle, t.toggle);
        EXPECT_EQ(c.vc_tracking.parses, 1U);
    }
}

// A missing file is no error. The read returns 0, drops old values and the old stamp, and counts
// no parse because there was nothing to parse.
TEST(VConsoleData, MissingFileReadsAsUnset) {
    SandboxRoot root;
    Context c;
    c.vc_keymap = "stale";
    c.vc_tracking.stamp = FileStamp{};
    ASSERT_EQ(vconsole_read_data(c, nullptr), 0);
    EXPECT_EQ(c.vc_keymap, unset);
    EXPECT_EQ(c.vc_keymap_toggle, unset);
    EXPECT_FALSE(c.vc_tracking.stamp);
    EXPECT_EQ(c.vc_tracking.parses, 0U);
}

TEST(VConsoleData, UnreadableFileIsReportedOnEveryRead) {
    SandboxRoot root;
    // Writing this file creates the etc directory, which mkfifo would not do itself.
    root.write("etc/.keep", "");
    std::string path = root.path(VCONSOLE_CONF);
    // A FIFO fails to read for root too, where permission bits would not help. It also catches a
    // plain blocking open, which would hang here as no writer ever comes.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    Context c;
    c.vc_keymap = "stale";
    auto m1 = new_message();
    EXPECT_EQ(vconsole_read_data(c, m1.get()), -ENXIO);
    // The same message is passed again on purpose: a failed read is not remembered for the
    // message, so the file is tried a second time and parses reaches 2.
    EXPECT_EQ(vconsole_read_data(c, m1.get()), -ENXIO);
    EXPECT_EQ(c.vc_tracking.parses, 2U);
    EXPECT_EQ(c.vc_keymap, unset);

    // The FIFO gives up its name to a regular file. The message that saw two failures then gets
    // the new content.
    unlink(path.c_str());
    // The quote opened on the first line does not run on into the second. That line alone is
    // reported and skipped, and the next one supplies the value.
    root.write(VCONSOLE_CONF, "KEYMAP=\"de\nKEYMAP=de\n");
    StderrCapture capture;
    ASSERT_EQ(vconsole_read_data(c, m1.get()), 0);
    EXPECT_EQ(capture.finish(), path + ":1: not a plain assignment, ignoring line.\n");
    EXPECT_EQ(c.vc_keymap, "de");
}

// Each row goes through a full cycle: read the old file, change the fields, write, then check both
// the raw assignments and what a new context reads back.
TEST(VConsoleData, WriterKeepsForeignAssignments) {
    struct WriteCase {
        const char* name;
        const char* before;  // nullptr: no file
        Opt keymap;
        Opt toggle;
        std::optional<std::vector<std::string>> after;  // nullopt: no file
    };
    // An existing assignment keeps its place and a new one goes to the end: FONT, KEYMAP,
    // XKBLAYOUT with a toggle added gives KEYMAP_TOGGLE as the fourth. Unset and empty fields both
    // remove their line. The file itself disappears once no assignment is left, but an empty
    // foreign one such as "FONT=" is enough to keep it.
    const WriteCase cases[] = {
        {"keymap cleared, empty FONT= kept", "FONT=\nKEYMAP=de\n", unset, unset, {{"FONT="}}},
        {"both cleared, others kept",
         "FONT=eurlatgr\nKEYMAP=de\nKEYMAP_TOGGLE=us\nFONT_MAP=8859-1\n",
         unset,
         unset,
         {{"FONT=eurlatgr", "FONT_MAP=8859-1"}}},
        {"empty string removes instead of KEYMAP=",
         "FONT=eurlatgr\nKEYMAP=de\n",
         "",
         "",
         {{"FONT=eurlatgr"}}},
        {"replaced in place, new one appended",
         "FONT=x\nKEYMAP=de\nXKBLAYOUT=de\n",
         "fr",
         "us",
         {{"FONT=x", "KEYMAP=fr", "XKBLAYOUT=de", "KEYMAP_TOGGLE=us"}}},
        {"value needing quotes", "KEYMAP=de\n", "de latin1", unset, {{"KEYMAP=de latin1"}}},
        {"new file", nullptr, "de", unset, {{"KEYMAP=de"}}},
        {"only keymaps, both cleared: removed", "KEYMAP=de\nKEYMAP_TOGGLE=us\n", "", unset, std::nullopt},
        {"no file, nothing set: nothing created", nullptr, unset, "", std::nullopt},
    };
    for (const WriteCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // The rows without a file still need the directory the writer puts one into.
        std::filesystem::create_directories(root.path("etc"));
        if (t.before)
            root.write(VCONSOLE_CONF, t.before);
        Context c;
        // The read has to come before the two fields are set, as it would overwrite them.
        ASSERT_EQ(vconsole_read_data(c, nullptr), 0);
        c.vc_keymap = t.keymap;
        c.vc_keymap_toggle = t.toggle;
        ASSERT_EQ(vconsole_write_data(c), 0);
        // A removed file compares as nullopt, which differs from a file that exists with no
        // assignments.
        EXPECT_EQ(assignments(root), t.after);

        // Whatever the rename left there is parsed next time, not taken for our own write.
        EXPECT_FALSE(c.vc_tracking.stamp);

        // A fresh reader sees what we stored, empty strings as unset.
        Context fresh;
        ASSERT_EQ(vconsole_read_data(fresh, nullptr), 0);
        // The file has no way to tell an empty value from none, so a stored "" is expected back as
        // unset.
        EXPECT_EQ(fresh.vc_keymap, t.keymap && !t.keymap->empty() ? t.keymap : unset);
        EXPECT_EQ(fresh.vc_keymap_toggle, t.toggle && !t.toggle->empty() ? t.toggle : unset);
    }
}

// When the existing file cannot be read, its foreign assignments would be lost by a rewrite. The
// writer therefore returns the error and leaves what is there.
TEST(VConsoleData, UnreadableFileIsNotReplaced) {
    SandboxRoot root;
    root.write("etc/.keep", "");
    std::string path = root.path(VCONSOLE_CONF);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    Context c;
    c.vc_keymap = "fr";
    // Set beforehand to show that a failed write drops the stamp as well.
    c.vc_tracking.stamp = FileStamp{};
    EXPECT_EQ(vconsole_write_data(c), -ENXIO);
    struct stat st {};
    // lstat looks at the name itself without opening it, so the FIFO cannot block the check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(c.vc_tracking.stamp);
}

TEST(VConsoleData, PropertiesServeTheFieldsOncePerMessage) {
    SandboxRoot root;
    root.write(VCONSOLE_CONF, "KEYMAP=de-latin1\n");
    Context c;
    auto m = new_message();
    // The toggle is missing from the file, and an unset field is served as an empty string.
    const std::pair<const char*, const char*> want[] = {{"VConsoleKeymap", "de-latin1"},
                                                        {"VConsoleKeymapToggle", ""}};
    for (auto [property, value] : want) {
        SCOPED_TRACE(property);
        // A fatal assertion inside the helper returns only from the helper; this wrapper makes it
        // end the test too.
        ASSERT_NO_FATAL_FAILURE(expect_string_property(property_get_vconsole, &c, m.get(), property, value));
    }
    // Both properties were asked for with the same message, so the first one read the file and the
    // second used the result.
    EXPECT_EQ(c.vc_tracking.parses, 1U);
    EXPECT_EQ(get_property(property_get_vconsole, &c, m.get(), "X11Layout"), -EINVAL);
}
