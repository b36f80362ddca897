// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xkb-names.h"

#include <algorithm>

namespace {

constexpr size_t XKB_NAME_MAX = 64;

bool is_name_char(char c, bool option) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || (option && c == ':');
}

// Without '/' and '.' no name can be a path or climb out of its directory; a leading '-' could be
// taken for an option by a tool that is handed the name.
bool xkb_name_is_valid(std::string_view name, bool option) {
    return name.size() <= XKB_NAME_MAX && !name.starts_with('-') &&
           std::all_of(name.begin(), name.end(), [option](char c) { return is_name_char(c, option); });
}

}  // namespace

bool xkb_names_are_valid(XkbNameList kind, std::string_view value) {
    if (value.size() > XKB_NAME_LIST_MAX)
        return false;
    if (kind == XkbNameList::Model)
        return xkb_name_is_valid(value, false);
    bool option = kind == XkbNameList::Options;
    for (;;) {
        size_t comma = value.find(',');
        if (!xkb_name_is_valid(value.substr(0, comma), option))
            return false;
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}
