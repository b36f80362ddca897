// SPDX-License-Identifier: LGPL-2.1-or-later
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

TEST(StringUtil, TruncatedForALogLine) {
    struct TruncCase {
        std::string s;
        size_t max;
        std::string want;
    };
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
        SCOPED_TRACE(testing::PrintToString(t.s.substr(0, 16)));
        EXPECT_EQ(strtrunc(t.s, t.max), t.want);
    }
}
