#include <gtest/gtest.h>

#include <string>

#include "locale-util.h"

namespace {

struct ValidCase {
    std::string name;
    bool valid;
};

const ValidCase valid_cases[] = {
    {"de_DE.UTF-8", true},
    {"sr_RS.UTF-8@latin", true},
    {"C", true},
    {"C.UTF-8", true},
    {"de_DE:en", true},
    {"en_US.ISO-8859-15", true},
    {"a+b,c", true},
    {std::string(128, 'a'), true},
    {std::string(129, 'a'), false},
    {"", false},
    {"../x", false},
    {"a..b", false},
    {".hidden", false},
    {"a/b", false},
    {"/usr/lib/locale/C.utf8", false},
    {"a b", false},
    {"a\tb", false},
    {"a\"b", false},
    {"a'b", false},
    {"a\nb", false},
    {"a$b", false},
    {"a\\b", false},
    {"a=b", false},
    {std::string{"C\0x", 3}, false},
    {"de_DE.UTF-8\x7f", false},
    {"\xc3\xa4", false},
};

TEST(LocaleUtil, IsValid) {
    for (const ValidCase& t : valid_cases) {
        SCOPED_TRACE(testing::PrintToString(t.name));
        EXPECT_EQ(locale_is_valid(t.name), t.valid);
    }
}

TEST(LocaleUtil, IsInstalled) {
    EXPECT_GT(locale_is_installed("C"), 0);
    EXPECT_GT(locale_is_installed("POSIX"), 0);
    EXPECT_EQ(locale_is_installed("xx_VELKOR.UTF-8"), 0);
    // newlocale() would take a path; a name that is not valid never reaches it.
    EXPECT_EQ(locale_is_installed("/usr/lib/locale/C.utf8"), 0);
    EXPECT_EQ(locale_is_installed(""), 0);
}

TEST(LocaleUtil, VariableNames) {
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LANG), "LANG");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LANGUAGE), "LANGUAGE");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LC_MESSAGES), "LC_MESSAGES");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LC_IDENTIFICATION), "LC_IDENTIFICATION");
    EXPECT_EQ(locale_variable_to_string(_VARIABLE_LC_MAX), nullptr);
    EXPECT_EQ(locale_variable_to_string(-1), nullptr);

    // Every slot has a distinct name of its own kind, so no file line can land in two slots.
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        SCOPED_TRACE(i);
        std::string name = locale_variable_to_string(i);
        EXPECT_TRUE(name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_"));
        for (int j = 0; j < i; j++)
            EXPECT_NE(name, locale_variable_to_string(j));
    }
}

}  // namespace
