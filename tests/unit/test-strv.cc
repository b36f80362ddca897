// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cerrno>

#include "strv.h"

namespace {

// Checks how a line is split into words, with and without quoting, and how words are joined again.
// Most of the work is in a table run against these whitespace separators, where the flags of a row
// decide whether quotes and backslashes mean anything. A second test passes a comma instead, to
// show that whitespace does not separate unless it is given.
constexpr std::string_view SEPARATORS = " \t\n\r";

struct SplitCase {
    const char* name;
    const char* input;
    int flags;
    // The number of words, or a negative errno value.
    int result;
    std::vector<std::string> want;
};

// A quote may open in the middle of a word and only suspends the separators until it closes: a"b
// c"d gives the single word "ab cd". Quotes also make an empty word possible, which bare
// separators cannot.
const SplitCase split_cases[] = {
    {"runs of separators collapse", "  a \t\tb  c\n", 0, 3, {"a", "b", "c"}},
    {"only separators", " \t \n", 0, 0, {}},
    {"empty", "", EXTRACT_UNQUOTE, 0, {}},
    {"quotes are plain without the flag", "\"a b\" c", 0, 3, {"\"a", "b\"", "c"}},
    {"backslash is plain without the flag", "a\\ b", 0, 2, {"a\\", "b"}},
    {"double quotes group",
     "Option \"XkbLayout\" \"de,us\"",
     EXTRACT_UNQUOTE,
     3,
     {"Option", "XkbLayout", "de,us"}},
    {"quoted blank stays in the word", "\"a b\"\t'c  d'", EXTRACT_UNQUOTE, 2, {"a b", "c  d"}},
    {"quotes inside a word", "a\"b c\"d", EXTRACT_UNQUOTE, 1, {"ab cd"}},
    {"quoted empty string is a word",
     "Option \"XkbVariant\" \"\"",
     EXTRACT_UNQUOTE,
     3,
     {"Option", "XkbVariant", ""}},
    {"backslash escapes a separator", "a\\ b c", EXTRACT_UNQUOTE, 2, {"a b", "c"}},
    {"backslash escapes a quote", "\\\"a", EXTRACT_UNQUOTE, 1, {"\"a"}},
    {"backslash inside double quotes", "\"a\\\"b\"", EXTRACT_UNQUOTE, 1, {"a\"b"}},
    {"single quotes keep backslash", "'a\\b'", EXTRACT_UNQUOTE, 1, {"a\\b"}},
    {"other quote kind is literal", "\"it's\" 'say \"x\"'", EXTRACT_UNQUOTE, 2, {"it's", "say \"x\""}},
    {"unterminated double quote", "a \"b c", EXTRACT_UNQUOTE, -EINVAL, {"untouched"}},
    {"unterminated single quote", "'a", EXTRACT_UNQUOTE, -EINVAL, {"untouched"}},
    {"trailing backslash", "a b\\", EXTRACT_UNQUOTE, -EINVAL, {"untouched"}},
};

TEST(Strv, SplitFull) {
    for (const SplitCase& t : split_cases) {
        SCOPED_TRACE(t.name);
        // The old content shows both outcomes: success replaces it, even with an empty list, and a
        // failed split leaves it alone.
        std::vector<std::string> words{"untouched"};
        EXPECT_EQ(strv_split_full(words, t.input, SEPARATORS, t.flags), t.result);
        EXPECT_EQ(words, t.want);
    }
}

// The empty field between the two commas is dropped, so four fields give three words.
TEST(Strv, SplitUsesOnlyTheGivenSeparators) {
    std::vector<std::string> words;
    EXPECT_EQ(strv_split_full(words, "de,us,,fr x", ",", 0), 3);
    EXPECT_EQ(words, (std::vector<std::string>{"de", "us", "fr x"}));
}

// Unlike splitting, joining keeps empty elements: "a", "" and "c" give "a,,c".
TEST(Strv, Join) {
    EXPECT_EQ(strv_join({}, ", "), "");
    EXPECT_EQ(strv_join({"a"}, ", "), "a");
    EXPECT_EQ(strv_join({"a", "", "c"}, ","), "a,,c");
}

}  // namespace
