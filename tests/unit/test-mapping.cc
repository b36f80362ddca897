// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config.h"
#include "language-fallback.h"
#include "mapping.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

using Row = std::vector<std::string>;

// Exercises read_next_mapping on files written into a sandbox, and the two functions that choose a
// map's path. read_all calls the reader until it returns 0 or less and gathers rows, line counter
// and log output in a Reading, which the tests compare with what they expect. The counter belongs
// to the caller and goes by reference into each call, so it runs on across skipped lines and lets
// a warning name the line it is about.
struct Reading {
    std::vector<Row> rows;
    std::vector<unsigned> row_lines;  // the counter after each delivered row
    unsigned lines = 0;               // the counter at the end
    int end = 0;                      // the result that stopped the reading
    std::string log;
};

Reading read_all(const std::string& path, unsigned n_min, unsigned n_max) {
    Reading out;
    FilePtr f{fopen(path.c_str(), "re")};
    EXPECT_TRUE(f) << path;
    // The Reading returned here has end 0, just like a normal end of file, so only the failed
    // expectation above tells the two apart.
    if (!f)
        return out;
    StderrCapture capture;
    for (;;) {
        // Fresh for each call: the previous row was moved from, and the check on the last call
        // needs a row that was empty beforehand.
        Row row;
        int r = read_next_mapping(path.c_str(), n_min, n_max, f.get(), out.lines, row);
        if (r <= 0) {
            out.end = r;
            EXPECT_TRUE(row.empty()) << "nothing is delivered with " << r;
            break;
        }
        EXPECT_EQ(r, 1);
        out.rows.push_back(std::move(row));
        // Taken right after delivery, so this is the 1-based number of the line that the row came
        // from.
        out.row_lines.push_back(out.lines);
    }
    out.log = capture.finish();
    return out;
}

// One input text with the outcome expected from read_all. The final result is no field, because
// every case has to end with 0.
struct MappingCase {
    const char* name;
    const char* text;
    unsigned n_min;
    unsigned n_max;
    std::vector<Row> rows;
    std::vector<unsigned> row_lines;
    // Lines whose word count is out of bounds, in file order; each adds one warning to the
    // expected log.
    std::vector<unsigned> invalid_lines;
    // Counts every line consumed, including a last one without a newline; 0 for an empty file.
    unsigned lines;
};

const MappingCase mapping_cases[] = {
    {"only comments and blank lines", "# a\n\n   \n\t# indented\n  \t # mixed\n", 5, UINT_MAX, {}, {}, {}, 5},
    {"empty file", "", 5, UINT_MAX, {}, {}, {}, 0},
    {"counter counts comments and blank lines",
     "# keymap layout model variant options\n\nus us pc105 - -\n",
     5,
     UINT_MAX,
     {{"us", "us", "pc105", "-", "-"}},
     {3},
     {},
     3},
    {"short row skipped, next row follows",
     "us us pc105 - -\nde de pc105 nodeadkeys\n# x\nfr fr pc105 - -\n",
     5,
     UINT_MAX,
     {{"us", "us", "pc105", "-", "-"}, {"fr", "fr", "pc105", "-", "-"}},
     {1, 4},
     {2},
     4},
    {"extra words accepted",
     "us us pc105 - - extra # more\n",
     5,
     UINT_MAX,
     {{"us", "us", "pc105", "-", "-", "extra", "#", "more"}},
     {1},
     {},
     1},
    {"quotes group words and are removed",
     "  \"de nodead\"\t'us'  pc105 \"\" opt\\ x  \n",
     5,
     UINT_MAX,
     {{"de nodead", "us", "pc105", "", "opt x"}},
     {1},
     {},
     1},
    {"carriage returns trimmed",
     "us us pc105 - -\r\n\r\n",
     5,
     UINT_MAX,
     {{"us", "us", "pc105", "-", "-"}},
     {1},
     {},
     2},
    {"no newline at end", "us us pc105 - -", 5, UINT_MAX, {{"us", "us", "pc105", "-", "-"}}, {1}, {}, 1},
    {"fallback map takes exactly two words",
     "de_DE.UTF-8\nde_AT.UTF-8 de_AT:de\nen_GB.UTF-8 en_GB en\n\npt_BR.UTF-8 pt_BR:pt\n",
     2,
     2,
     {{"de_AT.UTF-8", "de_AT:de"}, {"pt_BR.UTF-8", "pt_BR:pt"}},
     {2, 5},
     {1, 3},
     5},
};

}  // namespace

TEST(Mapping, ReadsRowsWithinBounds) {
    for (const MappingCase& t : mapping_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string path = root.write("map", t.text);
        Reading got = read_all(path, t.n_min, t.n_max);
        EXPECT_EQ(got.end, 0);
        EXPECT_EQ(got.rows, t.rows);
        EXPECT_EQ(got.row_lines, t.row_lines);
        EXPECT_EQ(got.lines, t.lines);

        std::string want_log;
        for (unsigned line : t.invalid_lines)
            want_log += "Invalid line " + path + ":" + std::to_string(line) + ", ignoring.\n";
        EXPECT_EQ(got.log, want_log);
    }
}

TEST(Mapping, InvalidRowIsSkippedWithinOneCall) {
    SandboxRoot root;
    std::string path = root.write("kbd-model-map", "# header\nde de pc105\n\nfr fr pc105 - -\n");
    FilePtr f{fopen(path.c_str(), "re")};
    ASSERT_TRUE(f);
    unsigned n = 0;
    Row row;
    StderrCapture capture;
    int r = read_next_mapping("the-map", 5, UINT_MAX, f.get(), n, row);
    std::string log = capture.finish();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(row, (Row{"fr", "fr", "pc105", "-", "-"}));
    EXPECT_EQ(n, 4U);
    // The name given by the caller, not the stream's path.
    EXPECT_EQ(log, "Invalid line the-map:2, ignoring.\n");
}

TEST(Mapping, RowThatIsNotTextIsSkipped) {
    SandboxRoot root;
    // The second row holds a NUL byte, so the string below is built with an explicit length; from
    // the pointer alone it would stop after "us us". The - 1 leaves out the terminator that sizeof
    // counts.
    const char text[] = "de d\xe9 pc105 - -\nus us\0x pc105 - -\nfr fr pc105 - -\n";
    std::string path = root.write("map", std::string{text, sizeof text - 1});
    FilePtr f{fopen(path.c_str(), "re")};
    ASSERT_TRUE(f);
    unsigned n = 0;
    Row row;
    StderrCapture capture;
    EXPECT_EQ(read_next_mapping("the-map", 5, UINT_MAX, f.get(), n, row), 1);
    EXPECT_EQ(row, (Row{"fr", "fr", "pc105", "-", "-"}));
    EXPECT_EQ(capture.finish(),
              "the-map:1: not valid UTF-8 or holds a NUL byte, ignoring line.\n"
              "the-map:2: not valid UTF-8 or holds a NUL byte, ignoring line.\n");
}

// One row a shipped or administrator's map gets wrong must not disable every conversion.
TEST(Mapping, RowThatCannotBeSplitIsSkipped) {
    SandboxRoot root;
    std::string path = root.write("map", "us \"us pc105 - -\nde de pc105 - -\\\nfr fr pc105 - -\n");
    Reading got = read_all(path, 5, UINT_MAX);
    EXPECT_EQ(got.end, 0);
    EXPECT_EQ(got.rows, (std::vector<Row>{{"fr", "fr", "pc105", "-", "-"}}));
    EXPECT_EQ(got.row_lines, std::vector<unsigned>{3});
    EXPECT_EQ(got.log, path + ":1: unbalanced quote or trailing backslash, ignoring line.\n" + path +
                           ":2: unbalanced quote or trailing backslash, ignoring line.\n");
}

TEST(Mapping, PathsFollowTheEnvironment) {
    struct PathCase {
        const char* variable;
        // Called again after each change of the variable, so a path cached from the first call
        // would fail.
        std::string (*path)();
        // Absolute; the comparison below skips the leading slash, since the sandbox takes names
        // relative to its root.
        const char* default_path;
    };
    const PathCase cases[] = {
        {"VELKOR_KBD_MODEL_MAP", kbd_model_map_path, KBD_MODEL_MAP_PATH},
        {"VELKOR_LANGUAGE_FALLBACK_MAP", language_fallback_map_path, LANGUAGE_FALLBACK_MAP_PATH},
    };
    for (const PathCase& t : cases) {
        SCOPED_TRACE(t.variable);
        SandboxRoot root;
        ScopedEnv env{t.variable, nullptr};
        // The path that meson configured, under the sandbox root.
        EXPECT_EQ(t.path(), root.path(t.default_path + 1));
        // An override is used as given, without the sandbox root in front.
        setenv(t.variable, "/elsewhere/map", 1);
        EXPECT_EQ(t.path(), "/elsewhere/map");
        // Set but empty is still an override: no quiet fallback to the shipped table.
        setenv(t.variable, "", 1);
        EXPECT_EQ(t.path(), "");
    }
}
