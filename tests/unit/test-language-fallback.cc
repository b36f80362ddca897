// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "config.h"
#include "fileio.h"
#include "language-fallback.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Tests the lookup that finds a LANGUAGE value for a locale name in a map file. Each test puts a
// map in a SandboxRoot, selects it through the environment variable or the default path, and calls
// find_language_fallback(), which returns 1 for a match, 0 for none or a negative errno. The
// output string starts as "untouched" where a test must show that it is written on a match only.
// The last test also follows the count of map reads to tell a remembered map from one read again.
constexpr const char* MAP_VARIABLE = "VELKOR_LANGUAGE_FALLBACK_MAP";
// The configured default, under the sandbox root.
constexpr const char* DEFAULT_MAP = &LANGUAGE_FALLBACK_MAP_PATH[1];

struct FallbackCase {
    const char* name;
    const char* map;
    const char* lang;
    int result;
    const char* language;  // what the place holds afterwards
};

// A row counts only if it splits into exactly two words and the first equals the name. Bad rows
// are passed over, so "de_DE.UTF-8 a b" does not hide the good row after it.
const FallbackCase fallback_cases[] = {
    {"exact match", "de_DE.UTF-8 de_DE:de\n", "de_DE.UTF-8", 1, "de_DE:de"},
    {"letter case differs", "de_de.utf-8 de_DE:de\n", "de_DE.UTF-8", 0, "untouched"},
    {"prefix of a name is no match", "de_DE.UTF-8 de_DE:de\n", "de_DE", 0, "untouched"},
    {"first row wins", "de_DE.UTF-8 first\nde_DE.UTF-8 second\n", "de_DE.UTF-8", 1, "first"},
    {"three words skipped, search goes on", "de_DE.UTF-8 a b\nde_DE.UTF-8 de_DE:de\n", "de_DE.UTF-8", 1,
     "de_DE:de"},
    {"one word skipped, search goes on", "de_DE.UTF-8\nde_DE.UTF-8 de\n", "de_DE.UTF-8", 1, "de"},
    {"comments and blank lines", "# de_DE.UTF-8 commented\n\n  \t\nde_DE.UTF-8 de\n", "de_DE.UTF-8", 1, "de"},
    {"later rows after a match are not needed", "de_DE.UTF-8 de\nbroken \"quote\n", "de_DE.UTF-8", 1, "de"},
    {"no row for the name", "en_US.UTF-8 en_US:en\n", "de_DE.UTF-8", 0, "untouched"},
    {"empty map", "", "de_DE.UTF-8", 0, "untouched"},
    {"row that is not UTF-8 skipped, search goes on", "fr_FR.UTF-8 \xff\xfe\nfr_FR.UTF-8 fr\n", "fr_FR.UTF-8",
     1, "fr"},
    {"row that cannot be split skipped, search goes on", "de_DE.UTF-8 \"quote\nde_DE.UTF-8 de\n",
     "de_DE.UTF-8", 1, "de"},
};

}  // namespace

TEST(LanguageFallback, Lookup) {
    for (const FallbackCase& t : fallback_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // The environment keeps its own copy of the path, so the string need not outlive this
        // statement.
        ScopedEnv map{MAP_VARIABLE, root.write("map", t.map).c_str()};
        std::string language = "untouched";
        EXPECT_EQ(find_language_fallback(t.lang, language), t.result);
        EXPECT_EQ(language, t.language);
    }
}

// A plain blocking open of a FIFO for reading would wait for a writer, and none ever comes here;
// the lookup has to fail instead of hanging.
TEST(LanguageFallback, MapThatIsNoRegularFileIsRefusedAtOnce) {
    SandboxRoot root;
    std::string fifo = root.path("map");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ScopedEnv map{MAP_VARIABLE, fifo.c_str()};
    std::string language = "untouched";
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), -ENXIO);
    EXPECT_EQ(language, "untouched");
}

TEST(LanguageFallback, EmptyOverrideNeverFallsBackToDefault) {
    SandboxRoot root;
    // The default map holds a matching row, so a fallback to it would show up as a result of 1.
    root.write(DEFAULT_MAP, "de_DE.UTF-8 de\n");
    ScopedEnv map{MAP_VARIABLE, ""};
    std::string language = "untouched";
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), -ENOENT);
    EXPECT_EQ(language, "untouched");
}

TEST(LanguageFallback, DefaultMapUnderRoot) {
    SandboxRoot root;
    // Null unsets the variable, which selects the default path; the empty string in the test above
    // does not.
    ScopedEnv map{MAP_VARIABLE, nullptr};
    std::string language;
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), -ENOENT);

    // The failed lookup before must not be remembered: the map is found as soon as it exists.
    root.write(DEFAULT_MAP, "de_DE.UTF-8 de_DE:de\n");
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
    EXPECT_EQ(language, "de_DE:de");
}

// The map is remembered once it has stood still for a while, and not before; a rewrite after that,
// even one of the same size, is read at the next lookup.
TEST(LanguageFallback, RememberedMapFollowsTheFile) {
    SandboxRoot root;
    ScopedEnv map{MAP_VARIABLE, root.write("map", "de_DE.UTF-8 de\n").c_str()};
    std::string language;
    // Earlier tests in the same process may have read maps too, so only the difference from this
    // count is checked.
    unsigned reads = language_fallback_map_reads();
    {
        // With a wait of an hour the new file cannot count as settled, so both lookups read it.
        ScopedEnv unsettled{"VELKOR_FILE_SETTLE_USEC", "3600000000"};
        EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
        EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
        EXPECT_EQ(language_fallback_map_reads(), reads + 2);
    }
    ScopedEnv settled{"VELKOR_FILE_SETTLE_USEC", "0"};
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
    EXPECT_EQ(language, "de");
    EXPECT_EQ(language_fallback_map_reads(), reads + 3);  // the second from memory

    {
        // Opening for input and output does not truncate: the same file is overwritten in place
        // with the same 15 bytes in length, so neither inode nor size gives the change away. The
        // block closes the stream, and so writes the text out, before the time is moved.
        std::ofstream rewrite{root.path("map"), std::ios::in | std::ios::out};
        rewrite << "de_DE.UTF-8 xx\n";
    }
    // Settled at once, the map could see this rewrite in its own clock tick; a second later, as it
    // would be after the real wait.
    touch_later(root.path("map"), 1);
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), 1);
    EXPECT_EQ(language, "xx");
    EXPECT_EQ(language_fallback_map_reads(), reads + 4);
    // A remembered map must not outlive its file.
    ASSERT_EQ(unlink(root.path("map").c_str()), 0);
    EXPECT_EQ(find_language_fallback("de_DE.UTF-8", language), -ENOENT);
}
