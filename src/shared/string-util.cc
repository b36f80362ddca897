// SPDX-License-Identifier: LGPL-2.1-or-later
#include "string-util.h"

// A quote would end the value early and a backslash starts an escape for some readers; a control
// character can end the line and start a line of configuration of its own.
bool string_is_safe(std::string_view s) {
    for (unsigned char ch : s)
        if (ch < ' ' || ch == 0x7f || ch == '"' || ch == '\\')
            return false;
    return true;
}

std::string strtrunc(std::string_view s, size_t max) {
    if (s.size() <= max)
        return std::string{s};
    size_t n = max;
    // Back over continuation bytes (10xxxxxx) to the start of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80)
        n--;
    return std::string{s.substr(0, n)} + "...";
}
