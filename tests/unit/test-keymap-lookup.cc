// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fd-util.h"
#include "keymap-lookup.h"
#include "sandbox.h"

namespace {

// Checks which keymap names are accepted and how keymaps are found and listed in the console
// keymap directories. The name table and the installed keymaps test validity alone; the other
// tests build a directory tree under a SandboxRoot and ask keymap_exists() and keymap_list() about
// it. A lookup gives 1 for a hit, 0 for a miss and a negative errno for a bad name or a failed
// walk. The last test lowers the descriptor limit of the whole process and must restore it before
// it checks anything.
struct NameCase {
    std::string name;
    bool valid;
};

// The length limit is tested from both sides: 255 characters pass, 256 fail. The other refused
// names hold path separators, blanks, control characters, quotes, shell syntax or bytes outside
// ASCII, or start with a dot or a dash.
const NameCase name_cases[] = {
    {"de", true},
    {"de-latin1-nodeadkeys", true},
    {"lt.l4", true},
    {"defkeymap_V1.0", true},
    {"mac-usb-de_CH", true},
    {std::string(255, 'x'), true},
    {std::string(256, 'x'), false},
    {"", false},
    {".", false},
    {"..", false},
    {".hidden", false},
    {"../../etc/shadow", false},
    {"i386/qwerty/us", false},
    {"de latin1", false},
    {"de\tlatin1", false},
    {"de\n", false},
    {"de\x7f", false},
    {"de\x01", false},
    {"br-abnt2+dead@x", true},
    {"-de", false},
    {"x$(touch${IFS}PWNED)", false},
    {"`id`", false},
    {"de'", false},
    {"de\"", false},
    {"de\\x", false},
    {"d\xc3\xa9", false},
};

}  // namespace

TEST(KeymapLookup, NamesMustBePlainFileNames) {
    for (const NameCase& t : name_cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(keymap_is_valid(t.name), t.valid);
        // A bad name is an error and not a plain miss. For valid names nothing is asked here,
        // since without a sandbox the answer would depend on the machine.
        if (!t.valid) {
            EXPECT_EQ(keymap_exists(t.name), -EINVAL);
        }
    }
}

// Every keymap console-data and kbd install here is a name a client can set.
TEST(KeymapLookup, EveryInstalledKeymapIsAValidName) {
    std::vector<std::string> names;
    for (std::string_view dir : KBD_KEYMAP_DIRS) {
        std::error_code ec;
        // With the error code overload a missing directory yields the end iterator instead of an
        // exception, so the loop is simply skipped.
        for (auto it = std::filesystem::recursive_directory_iterator{dir, ec};
             it != std::filesystem::recursive_directory_iterator{}; it.increment(ec)) {
            std::string file = it->path().filename();
            for (std::string_view suffix :
                 {".kmap.gz", ".kmap", ".map.gz", ".map.bz2", ".map.xz", ".map.zst", ".map"})
                if (file.ends_with(suffix)) {
                    // A name ends with at most one of these suffixes, so their order does not
                    // matter: "de.kmap.gz" does not end with ".map.gz". Its 10 characters less the
                    // 8 of ".kmap.gz" leave "de".
                    names.push_back(file.substr(0, file.size() - suffix.size()));
                    break;
                }
        }
    }
    // A machine without keymaps proves nothing either way, so the test is skipped rather than
    // passed.
    if (names.empty())
        GTEST_SKIP() << "no console keymaps installed";
    for (const std::string& name : names)
        EXPECT_TRUE(keymap_is_valid(name)) << name;
}

TEST(KeymapLookup, FindsKeymapsAtAnyDepthWithEverySuffix) {
    SandboxRoot root;
    for (const char* file : {
             "usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz",
             "usr/share/keymaps/i386/qwerty/us.kmap",
             "usr/share/kbd/keymaps/legacy/i386/azerty/fr.map.gz",
             "usr/share/kbd/keymaps/it.map",
             "usr/lib/kbd/keymaps/a/b/c/pl.map.bz2",
             "usr/lib/kbd/keymaps/cz.map.xz",
             "usr/lib/kbd/keymaps/sk.map.zst",
             "usr/share/keymaps/notes/es.map.gz.orig",
             "usr/share/keymaps/include/euro.inc",
         })
        root.write(file, "");
    // The suffix alone is not enough: a directory named like a keymap and a link that leads
    // nowhere must not count, while a link to a real keymap does.
    std::filesystem::create_directories(root.path("usr/share/keymaps/dir.map"));
    std::filesystem::create_symlink("i386/qwerty/us.kmap", root.path("usr/share/keymaps/linked.map"));
    std::filesystem::create_symlink("dangling", root.path("usr/share/keymaps/broken.map"));
    // A link loop must not make the walk endless.
    std::filesystem::create_symlink("..", root.path("usr/share/keymaps/i386/up"));

    for (const char* name : {"de-latin1", "us", "fr", "it", "pl", "cz", "sk", "linked"})
        EXPECT_EQ(keymap_exists(name), 1) << name;
    // "de" and "latin1" are parts of "de-latin1", so a hit here would mean that names are matched
    // in part. The backup copy es.map.gz.orig only has its suffix in the middle.
    for (const char* name : {"de", "latin1", "es", "euro", "dir", "broken", "up", "i386", "qwerty"})
        EXPECT_EQ(keymap_exists(name), 0) << name;

    std::vector<std::string> names;
    ASSERT_EQ(keymap_list(names), 0);
    // One sorted list over all the directories, with "linked" under its own name and not that of
    // its target.
    EXPECT_EQ(names, (std::vector<std::string>{"cz", "de-latin1", "fr", "it", "linked", "pl", "sk", "us"}));
}

TEST(KeymapLookup, ListsEachNameOnceAndOnlyValidOnes) {
    SandboxRoot root;
    for (const char* file : {
             "usr/share/keymaps/i386/qwerty/us.kmap.gz",
             "usr/share/kbd/keymaps/us.map.gz",
             "usr/lib/kbd/keymaps/us.map",
             "usr/lib/kbd/keymaps/de.map",
             "usr/lib/kbd/keymaps/.hidden.map",
             "usr/lib/kbd/keymaps/with blank.map",
         })
        root.write(file, "");
    // The old entry must be gone afterwards: a successful call replaces the list and does not
    // append to it.
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(keymap_list(names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"de", "us"}));
    // What the list leaves out cannot be set either.
    EXPECT_EQ(keymap_exists("with blank"), -EINVAL);
}

TEST(KeymapLookup, MissingDirectoriesAreNoError) {
    SandboxRoot root;
    EXPECT_EQ(keymap_exists("us"), 0);
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(keymap_list(names), 0);
    EXPECT_TRUE(names.empty());

    // A file where a directory should be is no keymap directory either.
    root.write("usr/share/keymaps", "");
    // The plain file in place of the first directory must not stop the search before it reaches
    // this one.
    root.write("usr/lib/kbd/keymaps/us.map", "");
    EXPECT_EQ(keymap_exists("us"), 1);
}

// A directory that cannot be read leaves the answer open, unless the keymap turns up elsewhere.
TEST(KeymapLookup, UnreadableDirectoryIsAnErrorOnlyWithoutAHit) {
    SandboxRoot root;
    root.write("usr/share/keymaps/a/b/c/d/e/f/g/deep.map", "");
    root.write("usr/lib/kbd/keymaps/us.map", "");

    // Each level of the walk holds a descriptor: with only three free, the deep levels cannot be opened.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    UniqueFd probe{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(probe);
    struct rlimit tight = saved;
    // open() takes the lowest free number, and the limit is one above the highest number allowed.
    // If the probe got 4, the limit becomes 7 and leaves 4, 5 and 6.
    tight.rlim_cur = static_cast<rlim_t>(probe.get()) + 3;
    // The probe has to be closed first, or only two of the three would be free.
    probe.reset();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int found = keymap_exists("us");
    int deep = keymap_exists("deep");
    std::vector<std::string> names{"stale"};
    int listed = keymap_list(names);
    // The results are only stored until the limit is back, as a failing check may need descriptors
    // itself.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(found, 1);
    EXPECT_EQ(deep, -EMFILE);
    EXPECT_EQ(listed, -EMFILE);
    // A failed listing leaves the caller's list as it was, where a successful one, even an empty
    // one, replaces it.
    EXPECT_EQ(names, std::vector<std::string>{"stale"});
}
