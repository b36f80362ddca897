// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Flag of strv_split_full: quotes group words and are removed; backslash escapes the next character.
constexpr int EXTRACT_UNQUOTE = 0x20;

// Splits s at any of the separators. Returns the number of words, or -EINVAL for an unterminated quote
// or a trailing backslash in EXTRACT_UNQUOTE mode.
int strv_split_full(std::vector<std::string>& words, std::string_view s, std::string_view separators,
                    int flags);

std::string strv_join(const std::vector<std::string>& list, std::string_view separator);
