#include <gtest/gtest.h>

#include <string>

#include "string-util.h"

TEST(StringUtil, SafeForAQuotedValue) {
    struct SafeCase {
        std::string s;
        bool safe;
    };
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
        SCOPED_TRACE(testing::PrintToString(t.s));
        EXPECT_EQ(string_is_safe(t.s), t.safe);
    }
}

// Error replies echo what a client sent; a name of megabytes comes back cut, as valid UTF-8.
TEST(StringUtil, EllipsizeCutsAtACharacter) {
    struct CutCase {
        std::string s;
        size_t max;
        std::string want;
    };
    const CutCase cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd\u2026"},
        {"a\u00e9\u00e9", 4, "a\u00e9\u2026"},
        {"ab\u20ac", 4, "ab\u2026"},
        {"\u20ac\u20ac", 3, "\u20ac\u2026"},
    };
    for (const CutCase& t : cases) {
        SCOPED_TRACE(testing::PrintToString(t.s));
        EXPECT_EQ(ellipsize(t.s, t.max), t.want);
    }
}
