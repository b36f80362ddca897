// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// False when s would change how a quoted configuration value is read: control characters, '"', '\'.
bool string_is_safe(std::string_view s);

// A value quoted in a log line: s itself, or its first bytes up to max (never half a UTF-8 character)
// and "..." to mark the cut, so that a client's long value cannot make every line that quotes it long.
constexpr size_t LOG_VALUE_MAX = 256;
std::string strtrunc(std::string_view s, size_t max = LOG_VALUE_MAX);

// For messages, which print an unset value as the empty string.
inline const char* strempty(const std::optional<std::string>& s) {
    return s ? s->c_str() : "";
}

// Writers and conversions treat an empty value like an unset one.
inline bool is_set(const std::optional<std::string>& v) {
    return v && !v->empty();
}
