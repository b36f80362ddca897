// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <string>

#include "string-util.h"

// Pins down how the string helpers treat raw bytes when text goes into a quoted value, a log line
// or a parsed configuration line. Apart from two short tests of direct calls, each test builds a
// local table of inputs and expected results and runs one helper over its rows. SCOPED_TRACE names
// the row in a failure, and the EXPECT checks let the remaining rows run after one fails. The
// tables share nothing, so rows can be added or moved freely, but many pairs sit on the two sides
// of a boundary and belong together.
TEST(StringUtil, SafeForAQuotedValue) {
    struct SafeCase {
        std::string s;
        bool safe;
    };
    // Double quote, backslash, control bytes below 0x20 and DEL are refused, while single quote,
    // '#' and bytes from 0x80 up pass. The row with a NUL needs its explicit length of 5: built
    // from a plain literal the string would end at "de" and be accepted.
    const SafeCase cases[] = {
        {"", true},
        {"de,us", true},
        {"grp:alt_shift_toggle, ctrl:nocaps", true},
        {"it's#1", true},
        {"\xc3\xa4\xe2\x82\xac", true},  // UTF-8 above 0x7f is text
        {"~", true},
        {"de\"us", false},
        {"de\\us", false},
        {"de\nus", false},
        {"de\rus", false},
        {"de\tus", false},
        {std::string{"de\0us", 5}, false},
        {"\x1f", false},
        {"de\x7f", false},
    };
    for (const SafeCase& t : cases) {
        // PrintToString shows control bytes as escapes, so the trace stays readable for rows
        // holding a newline or NUL.
        SCOPED_TRACE(testing::PrintToString(t.s));
        EXPECT_EQ(string_is_safe(t.s), t.safe);
    }
}

TEST(StringUtil, TruncatedForALogLine) {
    struct TruncCase {
        std::string s;
        size_t max;
        std::string want;
    };
    // The limit counts bytes of the kept text and not the added dots: "abcde" with 4 becomes
    // "abcd...", seven bytes. A cut inside a character moves back to its start, so "ab" plus a
    // two-byte character with 3 keeps only "ab". In the next to last row the three-byte character
    // ends exactly at 4 and stays. Its final 'b' is written \x62 because a plain b would be read
    // as another digit of the \xac escape.
    const TruncCase cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd..."},
        {"ab\xc3\xa4", 3, "ab..."},    // never half of a two-byte character
        {"a\xe2\x82\xac", 3, "a..."},  // nor of a three-byte one
        {"a\xe2\x82\xac\x62", 4, "a\xe2\x82\xac..."},
        {std::string(100000, 'x'), LOG_VALUE_MAX, std::string(LOG_VALUE_MAX, 'x') + "..."},
    };
    for (const TruncCase& t : cases) {
        // One row is 100000 bytes long, so the trace shows just its first 16.
        SCOPED_TRACE(testing::PrintToString(t.s.substr(0, 16)));
        EXPECT_EQ(strtrunc(t.s, t.max), t.want);
    }
}

TEST(StringUtil, EscapedForATerminalAndTheLog) {
    struct EscapeCase {
        const char* name;
        std::string s;
        std::string want;
    };
    // An escaped character is written byte by byte as \x and two lowercase hex digits. Several
    // rows sit at the edge of a range: U+009F (c2 9f) is escaped, U+00A0 (c2 a0) is kept. After a
    // broken sequence decoding resumes at the next byte that can start a character, so e2 80 'z'
    // escapes two bytes and keeps the z. The \x31 is the digit 1, spelled so that it does not
    // extend the hex escape before it.
    const EscapeCase cases[] = {
        {"plain text and UTF-8", "de_DE.UTF-8 \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 ~",
         "de_DE.UTF-8 \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 ~"},
        {"C0 controls forge a record or steer", "x\nLANG=C\r\t\x1b[2J", "x\\x0aLANG=C\\x0d\\x09\\x1b[2J"},
        {"NUL", std::string{"a\0b", 3}, "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 controls, U+009B opens a sequence", "\xc2\x80\xc2\x9f\xc2\x9b[2J",
         "\\xc2\\x80\\xc2\\x9f\\xc2\\x9b[2J"},
        {"no-break space is text", "\xc2\xa0", "\xc2\xa0"},
        {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
        {"zero width and directional marks", "a\xe2\x80\x8bz\xe2\x80\x8f",
         "a\\xe2\\x80\\x8bz\\xe2\\x80\\x8f"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xae\x31nimda",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xae1nimda"},
        {"word joiner and isolates", "\xe2\x81\xa0\xe2\x81\xa6\xe2\x81\xa9",
         "\\xe2\\x81\\xa0\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"byte order mark", "\xef\xbb\xbfLANG", "\\xef\\xbb\\xbfLANG"},
        {"spaces and a dash beside the ranges are text", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\x9f",
         "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\x9f"},
        {"other format characters and the separators", "\xc2\xad\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\xaa",
         "\\xc2\\xad\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x81\\xaa"},
        {"tag characters hide text", "a\xf3\xa0\x81\x81z", "a\\xf3\\xa0\\x81\\x81z"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
        {"cut sequence before a character", "\xe2\x80z\xc3\xa4", "\\xe2\\x80z\xc3\xa4"},
        {"cut at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
        {"overlong NUL and slash", "\xc0\x80\xe0\x80\xaf", "\\xc0\\x80\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80\xf8\x88\x80\x80\x80",
         "\\xf4\\x90\\x80\\x80\\xf8\\x88\\x80\\x80\\x80"},
        {"NUL inside a sequence", std::string{"\xc3\0a", 3}, "\\xc3\\x00a"},
    };
    for (const EscapeCase& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(strescape(t.s), t.want);
    }
}

TEST(StringUtil, FirstWord) {
    struct FirstWordCase {
        const char* line;
        const char* word;
        bool want;
    };
    // The word has to start the line and end at a blank or the end of the line. "EndSectionX"
    // therefore does not match "EndSection", and " Option" fails because leading blanks are not
    // skipped.
    const FirstWordCase cases[] = {
        {"Section \"InputClass\"", "Section", true},
        {"Option\t\"XkbLayout\"", "Option", true},
        {"EndSection", "EndSection", true},
        {"EndSectionX", "EndSection", false},
        {"Section", "EndSection", false},
        {"Opt", "Option", false},
        {" Option", "Option", false},
    };
    for (const FirstWordCase& t : cases) {
        SCOPED_TRACE(std::string{t.line} + " / " + t.word);
        EXPECT_EQ(first_word(t.line, t.word), t.want);
    }
}

// Whitespace goes from both ends but stays between words, and a string of nothing else becomes
// empty.
TEST(StringUtil, Strstrip) {
    EXPECT_EQ(strstrip("  \ta b\r\n"), "a b");
    EXPECT_EQ(strstrip("x"), "x");
    EXPECT_EQ(strstrip(" \t\n"), "");
    EXPECT_EQ(strstrip(""), "");
}

// Only ASCII letters fold: the last pair is the small and capital a with diaeresis in UTF-8, which
// stay different.
TEST(StringUtil, StringEqualIgnoreCase) {
    EXPECT_TRUE(string_equal_ignore_case("UTF-8", "utf-8"));
    EXPECT_TRUE(string_equal_ignore_case("", ""));
    EXPECT_FALSE(string_equal_ignore_case("utf8", "utf-8"));
    EXPECT_FALSE(string_equal_ignore_case("utf-8", "utf-9"));
    EXPECT_FALSE(string_equal_ignore_case("\xc3\xa4", "\xc3\x84"));
}
