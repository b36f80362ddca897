// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <array>
#include <optional>
#include <string>

// Numbers the locale variables from 0, so that each value serves as an index into LocaleValues and
// the name table.
enum LocaleVariable {
    VARIABLE_LANG,
    VARIABLE_LANGUAGE,
    VARIABLE_LC_CTYPE,
    VARIABLE_LC_NUMERIC,
    VARIABLE_LC_TIME,
    VARIABLE_LC_COLLATE,
    VARIABLE_LC_MONETARY,
    VARIABLE_LC_MESSAGES,
    VARIABLE_LC_PAPER,
    VARIABLE_LC_NAME,
    VARIABLE_LC_ADDRESS,
    VARIABLE_LC_TELEPHONE,
    VARIABLE_LC_MEASUREMENT,
    VARIABLE_LC_IDENTIFICATION,
    // Stays last: its value, 14, sizes both arrays.
    _VARIABLE_LC_MAX,
};

using LocaleValues = std::array<std::optional<std::string>, _VARIABLE_LC_MAX>;

const char* locale_variable_to_string(int i);
