// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "locale-variables.h"
#include "vernad-locale.h"

namespace {

// What the bus tests cannot reach: generation available, and items that only a longer list passes
// here. C.UTF-8 is installed everywhere; xx_XX.UTF-8 nowhere.
struct ItemCase {
    const char* name;
    // Processed in this order into the same set of values, which is how a repeated variable is
    // noticed.
    std::vector<std::string> items;
    // When true, a valid locale that is not installed is accepted instead of refused.
    bool use_localegen;
    const char* error;  // message of the refusal, or null when all items are stored
    // The one variable expected to be set; unused when a refusal is expected.
    LocaleVariable variable = VARIABLE_LANG;
    // Must be given when error is null, because a std::string is built from it.
    const char* value = nullptr;
};

// In the last case LANG=C is stored first and the second item is refused for repeating LANG,
// although its locale alone would pass with generation available.
const ItemCase item_cases[] = {
    {"installed", {"LC_TIME=C.UTF-8"}, false, nullptr, VARIABLE_LC_TIME, "C.UTF-8"},
    {"not installed", {"LANG=xx_XX.UTF-8"}, false, "Locale xx_XX.UTF-8 not installed, refusing."},
    {"generation available", {"LANG=xx_XX.UTF-8"}, true, nullptr, VARIABLE_LANG, "xx_XX.UTF-8"},
    {"LANG is a prefix of LANGUAGE", {"LANGUAGE=C.UTF-8"}, false, nullptr, VARIABLE_LANGUAGE, "C.UTF-8"},
    {"name without =", {"LANGC.UTF-8"}, true, "Locale assignment LANGC.UTF-8 not valid, refusing."},
    {"lower case name", {"lang=C"}, true, "Locale assignment lang=C not valid, refusing."},
    {"invalid value, generation available", {"LANG=../x"}, true, "Locale ../x is not valid, refusing."},
    {"empty value", {"LANG="}, true, "Locale  is not valid, refusing."},
    {"twice, generation available",
     {"LANG=C", "LANG=xx_XX.UTF-8"},
     true,
     "Locale variable LANG set twice, refusing."},
};

TEST(SetLocale, ProcessesListItems) {
    for (const ItemCase& t : item_cases) {
        SCOPED_TRACE(t.name);
        LocaleValues requested;
        BusError error;
        int r = 0;
        for (const std::string& item : t.items) {
            r = process_locale_list_item(item, requested, t.use_localegen, error);
            // Stops at the first refusal, so that r and error still describe that item.
            if (r < 0)
                break;
        }
        if (t.error) {
            EXPECT_LT(r, 0);
            EXPECT_EQ(error.name, BUS_ERROR_INVALID_ARGS);
            EXPECT_EQ(error.message, t.error);
            continue;
        }
        ASSERT_EQ(r, 0) << error.message;
        // Looks at every variable, not just the expected one: LANGUAGE=C.UTF-8 stored under LANG
        // by a loose prefix match would fail here twice.
        for (int i = 0; i < _VARIABLE_LC_MAX; i++)
            EXPECT_EQ(requested[i], i == t.variable ? std::optional<std::string>{t.value} : std::nullopt)
                << locale_variable_to_string(i);
    }
}

}  // namespace
