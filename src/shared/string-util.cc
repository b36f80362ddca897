// SPDX-License-Identifier: LGPL-2.1-or-later
#include "string-util.h"

#include <glib.h>

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r";

char ascii_tolower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// A quote would end the value early and a backslash starts an escape for some readers; a control
// character can end the line and start a line of configuration of its own.
bool string_is_safe(std::string_view s) {
    for (unsigned char ch : s)
        if (ch < ' ' || ch == 0x7f || ch == '"' || ch == '\\')
            return false;
    return true;
}

bool first_word(std::string_view line, std::string_view word) {
    if (!line.starts_with(word))
        return false;
    line.remove_prefix(word.size());
    return line.empty() || WHITESPACE.find(line.front()) != std::string_view::npos;
}

std::string_view strstrip(std::string_view s) {
    size_t begin = s.find_first_not_of(WHITESPACE);
    if (begin == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(WHITESPACE);
    return s.substr(begin, end - begin + 1);
}

bool string_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_tolower(a[i]) != ascii_tolower(b[i]))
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

Utf8Char utf8_char_at(std::string_view s, size_t i) {
    auto first = static_cast<unsigned char>(s[i]);
    if (first < 0x80)
        return {first, 1};
    // (gunichar) -1 and -2 mark an invalid or a cut sequence.
    gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
    if (c > 0x10ffff)
        return {std::nullopt, 1};
    return {c, static_cast<size_t>(g_utf8_skip[first])};
}

bool unichar_is_control_or_format(char32_t c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            return true;
        default:
            // U+2065 is unassigned, among the invisible operators and isolates: one a newer terminal may
            // take as such.
            return c == 0x2065;
    }
}

std::string strescape(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Utf8Char ch = utf8_char_at(s, i);
        std::string_view bytes = s.substr(i, ch.size);
        if (ch.code && !unichar_is_control_or_format(*ch.code))
            out += bytes;
        else
            for (unsigned char b : bytes) {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xf];
            }
        i += ch.size;
    }
    return out;
}
