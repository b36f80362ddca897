// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <string_view>

// What an X11 value holds: one model name, or a comma-separated list of layouts, variants or options.
enum class XkbNameList { Model, Layouts, Variants, Options };

// Far longer than any real list of names (four layouts, a handful of options).
constexpr size_t XKB_NAME_LIST_MAX = 1024;

// Whether every element of value is a plain XKB name as the rules files have them: letters, digits,
// '_' and '-' (and ':' in options), not starting with '-', at most 64 bytes; empty elements are
// allowed. The rules turn names into file names and include statements, so nothing else may reach them.
bool xkb_names_are_valid(XkbNameList kind, std::string_view value);
