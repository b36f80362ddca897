// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test-helpers.h"
#include "x11-data.h"

namespace {

using Opt = std::optional<std::string>;
// Not the same as "": a read reports an absent key as unset, while a write treats unset and ""
// alike and leaves the Option line out.
constexpr std::nullopt_t unset = std::nullopt;
// Has no leading slash because the SandboxRoot calls resolve it below the temporary root of the
// test.
constexpr const char* X11_CONF = "etc/X11/xorg.conf.d/00-keyboard.conf";

// Must match byte for byte what x11_write_data puts before the Option lines. The "It's" matters
// for reading too: its single quote has no partner, so the reader has to recognise the comment
// before it pairs quotes.
const std::string header =
    "# Written by velkor-vernad(8), read by velkor-vernad and Xorg. It's\n"
    "# probably wise not to edit this file manually. Use vernatool(1) to\n"
    "# instruct velkor-vernad to update it.\n"
    "Section \"InputClass\"\n"
    "        Identifier \"system-keyboard\"\n"
    "        MatchIsKeyboard \"on\"\n";

struct ReadCase {
    const char* name;
    std::string text;
    // In the order layout, model, variant, options. A plain {} leaves all four unset, so it stands
    // for text from which nothing may be taken.
    X11Values want;
};

// Two results are easy to misjudge. Sections do not stack: Section "Device" inside InputClass
// changes nothing, so "pc104" is still taken, and the first EndSection closes InputClass, so the
// layout "de" after it is dropped. An empty value is not skipped but clears its key: "nodeadkeys"
// followed by "" ends as unset.
const ReadCase read_cases[] = {
    {"layout and variant",
     "Section \"InputClass\"\n  Option \"XkbLayout\" \"de\"\n  Option \"XkbVariant\" "
     "\"nodeadkeys\"\nEndSection\n",
     {"de", unset, "nodeadkeys", unset}},
    {"as written",
     header + "        Option \"XkbModel\" \"pc105\"\nEndSection\n",
     {unset, "pc105", unset, unset}},
    {"two values ignored", "Section \"InputClass\"\nOption \"XkbLayout\" \"de\" \"us\"\nEndSection\n", {}},
    {"no value ignored", "Section \"InputClass\"\nOption \"XkbLayout\"\nEndSection\n", {}},
    // As for the X server, a "#" outside quotes starts a comment, whatever it holds.
    {"trailing comments",
     "Section \"InputClass\" # don't touch\nOption \"XkbLayout\" \"de\" # it's ours\nOption \"XkbModel\" "
     "\"pc#105\"#x\nEndSection # done\n",
     {"de", "pc#105", unset, unset}},
    {"other section class", "Section \"Device\"\nOption \"XkbLayout\" \"de\"\nEndSection\n", {}},
    {"before any section", "Option \"XkbLayout\" \"de\"\nSection \"InputClass\"\nEndSection\n", {}},
    {"after the section closed",
     "Section \"InputClass\"\nEndSection # done\nOption \"XkbLayout\" \"de\"\n",
     {}},
    {"key case differs", "Section \"InputClass\"\nOption \"xkblayout\" \"de\"\nEndSection\n", {}},
    {"section keyword case differs", "section \"InputClass\"\nOption \"XkbLayout\" \"de\"\nEndSection\n", {}},
    {"class case differs", "Section \"inputclass\"\nOption \"XkbLayout\" \"de\"\nEndSection\n", {}},
    {"other keys ignored", "Section \"InputClass\"\nOption \"XkbRules\" \"evdev\"\nEndSection\n", {}},
    {"Options is not Option", "Section \"InputClass\"\nOptions \"XkbLayout\" \"de\"\nEndSection\n", {}},
    {"later section wins per key",
     "Section \"InputClass\"\nOption \"XkbLayout\" \"us\"\nOption \"XkbModel\" \"pc105\"\nEndSection\n"
     "Section \"InputClass\"\nOption \"XkbLayout\" \"de\"\nEndSection\n",
     {"de", "pc105", unset, unset}},
    {"nested Section line leaves the section open",
     "Section \"InputClass\"\nSection \"Device\"\nOption \"XkbModel\" \"pc104\"\nEndSection\n"
     "Option \"XkbLayout\" \"de\"\n",
     {unset, "pc104", unset, unset}},
    {"comments and a hash inside a value",
     "# Section \"InputClass\"\n  # Option \"XkbLayout\" \"fr\"\nSection \"InputClass\"\n\t# Option "
     "\"XkbLayout\" \"fr\"\n"
     "Option \"XkbModel\" \"pc#105\"\nEndSection\n",
     {unset, "pc#105", unset, unset}},
    {"quoted blanks stay one word",
     "Section \"InputClass\"\nOption \"XkbOptions\" \"grp:alt_shift_toggle, ctrl:nocaps\"\nEndSection\n",
     {unset, unset, unset, "grp:alt_shift_toggle, ctrl:nocaps"}},
    {"unquoted words, tabs and CRLF",
     "Section\tInputClass\r\n\tOption\tXkbLayout\tde,us\r\nEndSection\r\n",
     {"de,us", unset, unset, unset}},
    {"empty quoted value is no value, also after one",
     "Section \"InputClass\"\nOption \"XkbVariant\" \"nodeadkeys\"\nOption \"XkbVariant\" \"\"\n"
     "Option \"XkbModel\" \"\"\nEndSection\n",
     {}},
    {"last line wins within a section",
     "Section \"InputClass\"\nOption \"XkbLayout\" \"us\"\nOption \"XkbLayout\" \"fr\"\nEndSection\n",
     {"fr", unset, unset, unset}},
};

}  // namespace

TEST(X11Data, ReadsOnlyInputClassOptions) {
    for (const ReadCase& t : read_cases) {
        SCOPED_TRACE(t.name);
        // Each case gets its own root and Context, so the parse count below covers this one read
        // and no file is left over from the case before.
        SandboxRoot root;
        root.write(X11_CONF, t.text);
        Context c;
        // Stale values must not survive a parse.
        store(c, {"stale", "stale", "stale", "stale"});
        // A failed ASSERT returns from the whole test, so the remaining cases do not run; the
        // EXPECT checks after it let the loop go on.
        ASSERT_EQ(x11_read_data(c, nullptr), 0);
        EXPECT_EQ(values_of(c), t.want);
        EXPECT_EQ(c.x11_tracking.parses, 1U);
    }
}

// A line the X server may take but our splitter cannot is skipped like any other line outside the
// grammar, with one warning; it never makes the file unreadable.
TEST(X11Data, LineThatCannotBeSplitIsSkipped) {
    struct SkipCase {
        const char* name;
        const char* text;
        X11Values want;
        // Line numbers, counted from 1 and in file order, that must each give one warning.
        std::vector<unsigned> lines;
    };
    const SkipCase cases[] = {
        {"unterminated quote in an Option line",
         "Section \"InputClass\"\nOption \"XkbLayout\" \"de\"\nOption \"XkbModel\" \"pc105\nEndSection\n",
         {"de", unset, unset, unset},
         {3}},
        {"backslash before the closing quote",
         "Section \"InputClass\"\nOption \"XkbLayout\" \"a\\\"\nIdentifier \"b\\\"\nOption \"XkbModel\" "
         "\"pc105\"\n",
         {unset, "pc105", unset, unset},
         {2}},
        {"unterminated quote in a Section line",
         "Section \"InputClass\nOption \"XkbLayout\" \"de\"\nEndSection\nSection 'x\nSection \"InputClass\"\n"
         "Option \"XkbModel\" \"pc105\"\n",
         {unset, "pc105", unset, unset},
         {1, 4}},
    };
    for (const SkipCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string path = root.write(X11_CONF, t.text);
        Context c;
        store(c, {"stale", "stale", "stale", "stale"});
        // Has to start before the read, since the warnings are written during it.
        StderrCapture capture;
        EXPECT_EQ(x11_read_data(c, nullptr), 0);
        std::string want_log;
        for (unsigned line : t.lines)
            want_log += path + ":" + std::to_string(line) +
                        ": unbalanced quote or trailing backslash, ignoring line.\n";
        // Compares everything written to stderr, so a surplus or repeated warning fails the test
        // as much as an absent one.
        EXPECT_EQ(capture.finish(), want_log);
        EXPECT_EQ(values_of(c), t.want);
        EXPECT_EQ(c.x11_tracking.parses, 1U);
    }
}

TEST(X11Data, MissingFileReadsAsUnset) {
    SandboxRoot root;
    std::string path =
        root.write(X11_CONF, "Section \"InputClass\"\nOption \"XkbLayout\" \"de\"\nEndSection\n");
    Context c;
    auto m1 = new_message();
    ASSERT_EQ(x11_read_data(c, m1.get()), 0);
    ASSERT_EQ(c.x11_layout, "de");

    // The first read has filled the Context with "de". Once the file is gone, the next read has to
    // clear that value and still return 0, since a file that does not exist is a valid state and
    // not an error.
    std::filesystem::remove(path);
    // A new message stands for a later request, so the second read has to look at the file again.
    auto m2 = new_message();
    ASSERT_EQ(x11_read_data(c, m2.get()), 0);
    EXPECT_EQ(values_of(c), X11Values{});
    EXPECT_FALSE(c.x11_tracking.stamp);
    // Still 1 from the first read: finding no file clears the values and the stamp but does not
    // count as a parse.
    EXPECT_EQ(c.x11_tracking.parses, 1U);
}

TEST(X11Data, WritesExactBytesAndReadsThemBack) {
    struct WriteCase {
        const char* name;
        X11Values in;
        std::string options;  // the Option lines expected between header and EndSection
        X11Values back;       // what a fresh read gives
    };
    // Input and read-back differ in just one case: the model "" produces no line, so it comes back
    // as unset. The variant "nodeadkeys," keeps its trailing comma, because the value is stored as
    // given and not split into names.
    const WriteCase cases[] = {
        {"model only",
         {unset, "pc105", unset, unset},
         "        Option \"XkbModel\" \"pc105\"\n",
         {unset, "pc105", unset, unset}},
        {"all four in fixed order",
         {"de,us", "pc105", "nodeadkeys,", "grp:alt_shift_toggle, ctrl:nocaps"},
         "        Option \"XkbLayout\" \"de,us\"\n"
         "        Option \"XkbModel\" \"pc105\"\n"
         "        Option \"XkbVariant\" \"nodeadkeys,\"\n"
         "        Option \"XkbOptions\" \"grp:alt_shift_toggle, ctrl:nocaps\"\n",
         {"de,us", "pc105", "nodeadkeys,", "grp:alt_shift_toggle, ctrl:nocaps"}},
        {"empty strings leave no line and no gap",
         {"fr", "", unset, "ctrl:swapcaps"},
         "        Option \"XkbLayout\" \"fr\"\n"
         "        Option \"XkbOptions\" \"ctrl:swapcaps\"\n",
         {"fr", unset, unset, "ctrl:swapcaps"}},
        {"a value with a hash and a single quote",
         {"it's#1", unset, unset, unset},
         "        Option \"XkbLayout\" \"it's#1\"\n",
         {"it's#1", unset, unset, unset}},
    };
    for (const WriteCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        Context c;
        store(c, t.in);
        // The directory does not exist yet: the writer creates it.
        ASSERT_EQ(x11_write_data(c), 0);
        EXPECT_EQ(root.read(X11_CONF), header + t.options + "EndSection\n");

        struct stat st;
        ASSERT_EQ(stat(root.path(X11_CONF).c_str(), &st), 0);
        // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions, so the
        // check also fails if one of those is set.
        EXPECT_EQ(st.st_mode & 07777, 0644U);
        // Whatever the rename left there is parsed next time, not taken for our own write.
        EXPECT_FALSE(c.x11_tracking.stamp);
        // Nothing but the target is left in the directory.
        size_t entries = 0;
        // The iterator leaves out "." and "..", so the target alone gives 1 and a leftover
        // temporary file would give 2.
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator{root.path("etc/X11/xorg.conf.d")})
            entries++;
        EXPECT_EQ(entries, 1U);

        // A separate Context makes sure the values come from the file and not from the fields just
        // stored in c.
        Context fresh;
        ASSERT_EQ(x11_read_data(fresh, nullptr), 0);
        EXPECT_EQ(values_of(fresh), t.back);
    }
}

TEST(X11Data, RemovesTheFileWhenNothingIsSet) {
    SandboxRoot root;
    Context c;
    // No file: succeeds and creates nothing, not even the directory.
    store(c, {"", unset, "", unset});
    ASSERT_EQ(x11_write_data(c), 0);
    EXPECT_FALSE(root.exists("etc/X11"));

    // Creates the file through the writer, so that the next step has something to remove.
    store(c, {"de", unset, unset, unset});
    ASSERT_EQ(x11_write_data(c), 0);
    ASSERT_TRUE(root.exists(X11_CONF));
    EXPECT_FALSE(c.x11_tracking.stamp);

    // Uses "" in all four fields where the first step mixed it with unset; both count as nothing
    // to write, and here the existing file has to go.
    store(c, {"", "", "", ""});
    ASSERT_EQ(x11_write_data(c), 0);
    EXPECT_FALSE(root.exists(X11_CONF));
    EXPECT_FALSE(c.x11_tracking.stamp);
}

TEST(X11Data, RefusesValuesTheServerWouldReadDifferently) {
    // Written without escaping, each of these would end the quoted string early, start a new line
    // of configuration or be read back by us without its backslash.
    const char* bad[] = {
        "de\" \"us",
        "de\"\nEndSection\nSection \"InputClass\"\n        Option \"XkbModel\" \"evil",
        "de\rus",
        "de\\us",
    };
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        SandboxRoot root;
        // Equals what a write of the layout alone would produce. A writer that silently dropped
        // the bad value would therefore pass the byte comparison, and only the -EINVAL check would
        // catch it.
        const std::string before = header + "        Option \"XkbLayout\" \"us\"\nEndSection\n";
        root.write(X11_CONF, before);
        Context c;
        // One bad field refuses the whole write, even though the layout is fine. Unescaped, the
        // first value would give the line Option "XkbOptions" "de" "us", which has two values.
        store(c, {"us", unset, unset, value});
        EXPECT_EQ(x11_write_data(c), -EINVAL);
        EXPECT_EQ(root.read(X11_CONF), before);
        EXPECT_FALSE(c.x11_tracking.stamp);
    }
}

TEST(X11Data, ValuesThatAreNotTextAreSkipped) {
    SandboxRoot root;
    const char text[] =
        "Section \"InputClass\"\n"
        "Option \"XkbLayout\" \"us\"\n"
        "Option \"XkbLayout\" \"d\xe9\"\n"
        "Option \"XkbVariant\" \"de\0us\"\n"
        "Option \"XkbModel\" \"pc105\"\n"
        "EndSection\n";
    std::string path = root.write(X11_CONF, std::string{text, sizeof text - 1});
    Context c;
    StderrCapture capture;
    ASSERT_EQ(x11_read_data(c, nullptr), 0);
    EXPECT_EQ(capture.finish(), path + ":3: value is not valid UTF-8 or holds a NUL byte, ignoring line.\n" +
                                    path +
                                    ":4: value is not valid UTF-8 or holds a NUL byte, ignoring line.\n");
    // The layout stays "us": a skipped line leaves the earlier value alone, unlike an empty value,
    // which clears it.
    EXPECT_EQ(values_of(c), (X11Values{"us", "pc105", unset, unset}));
}

TEST(X11Data, FileThatIsNoRegularFileIsAFailedRead) {
    SandboxRoot root;
    // Only the directories this creates are needed; the file itself is unlinked so that the
    // symlink can take its name.
    root.write(X11_CONF, "");
    std::string path = root.path(X11_CONF);
    unlink(path.c_str());
    // The device opens normally but never reaches an end, so the reader has to check the file type
    // instead of reading until the data stops.
    ASSERT_EQ(symlink("/dev/urandom", path.c_str()), 0);
    Context c;
    auto m = new_message();
    BusError error;
    // The failure has to arrive twice, as the negative return value and as a bus error whose
    // message names the path.
    EXPECT_EQ(get_property(property_get_xkb, &c, m.get(), "X11Layout", nullptr, &error), -ENXIO);
    EXPECT_EQ(error.name, BUS_ERROR_FAILED);
    EXPECT_EQ(error.message, "Failed to read x11 keyboard layout data from " + path + ": Not a regular file");
}

TEST(X11Data, PropertiesServeTheFieldsOncePerMessage) {
    SandboxRoot root;
    root.write(X11_CONF,
               "Section \"InputClass\"\nOption \"XkbLayout\" \"de\"\nOption \"XkbModel\" \"pc105\"\n"
               "Option \"XkbOptions\" \"ctrl:nocaps\"\nEndSection\n");
    Context c;
    auto m = new_message();
    // The file has no XkbVariant line, so that field is unset, and the property serves it as ""
    // because a string property has no way to say unset.
    const std::pair<const char*, const char*> want[] = {
        {"X11Layout", "de"}, {"X11Model", "pc105"}, {"X11Variant", ""}, {"X11Options", "ctrl:nocaps"}};
    for (auto [property, value] : want) {
        SCOPED_TRACE(property);
        // A fatal failure inside the helper returns only from the helper; this wrapper makes it
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(expect_string_property(property_get_xkb, &c, m.get(), property, value));
    }
    // Like one GetAll: four getters, one parse.
    EXPECT_EQ(c.x11_tracking.parses, 1U);
    // Property names are compared with case, so the small "l" makes this an unknown name.
    EXPECT_EQ(get_property(property_get_xkb, &c, m.get(), "X11layout"), -EINVAL);
}
