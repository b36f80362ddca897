// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// False when s would change how a quoted configuration value is read: control characters, '"', '\'.
bool string_is_safe(std::string_view s);

// True when line begins with word, followed by whitespace or the end.
bool first_word(std::string_view line, std::string_view word);

// Leading and trailing whitespace removed.
std::string_view strstrip(std::string_view s);

// ASCII letters only: the bytes of any other character must match exactly.
bool string_equal_ignore_case(std::string_view a, std::string_view b);

// A value quoted in a log line: s itself, or its first bytes up to max (never half a UTF-8 character)
// and "..." to mark the cut, so that a client's long value cannot make every line that quotes it long.
constexpr size_t LOG_VALUE_MAX = 256;
std::string strtrunc(std::string_view s, size_t max = LOG_VALUE_MAX);

// The UTF-8 character at s[i]: its code point and length. A byte that starts no valid character comes
// alone and without a code point, so that a reader goes on at the next byte.
struct Utf8Char {
    std::optional<char32_t> code;
    size_t size;
};
Utf8Char utf8_char_at(std::string_view s, size_t i);

// C0 and C1 controls, DEL, the line and paragraph separators, and every format character: those hide
// text or reorder it on screen (U+061C, U+200B..U+200F, U+202A..U+202E, U+2060..U+2069, U+FEFF, the
// tag characters, the soft hyphen).
bool unichar_is_control_or_format(char32_t c);

// s made safe for a terminal and for a log record: every byte of such a character, and every byte that
// is not part of valid UTF-8, becomes \xHH, so that a value from a file or a client can neither end a
// record and forge one nor steer or disguise what is shown.
std::string strescape(std::string_view s);

// For messages, which print an unset value as the empty string.
inline const char* strempty(const std::optional<std::string>& s) {
    return s ? s->c_str() : "";
}

// Writers and conversions treat an empty value like an unset one.
inline bool is_set(const std::optional<std::string>& v) {
    return v && !v->empty();
}
