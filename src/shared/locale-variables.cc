// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locale-variables.h"

namespace {

// Maps locale variable numbers to their environment names: the entries follow the order of
// LocaleVariable, and a number outside the table gives nullptr instead of a read past it.
constexpr std::array<const char*, _VARIABLE_LC_MAX> variable_names = {
    "LANG",       "LANGUAGE",     "LC_CTYPE",       "LC_NUMERIC",        "LC_TIME",
    "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",          "LC_NAME",
    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};

}  // namespace

const char* locale_variable_to_string(int i) {
    if (i < 0 || i >= _VARIABLE_LC_MAX)
        return nullptr;
    return variable_names[static_cast<size_t>(i)];
}
