// SPDX-License-Identifier: LGPL-2.1-or-later
#include "strv.h"

#include <cerrno>

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r";

bool is_separator(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

char ascii_tolower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Splits words the way a shell would without expansions. A quoted empty string ("" or '') is a word:
// "a \"b\" \"\"" has three, which is how an empty value is written.
int split_unquote(std::vector<std::string>& words, std::string_view s, std::string_view separators) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_separator(s[i], separators)) {
            i++;
            continue;
        }
        std::string word;
        char quote = 0;
        for (; i < s.size(); i++) {
            char c = s[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    word += c;
            } else if (c == '\\') {
                if (i + 1 >= s.size())
                    return -EINVAL;
                word += s[++i];
            } else if (quote == '"') {
                if (c == '"')
                    quote = 0;
                else
                    word += c;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (is_separator(c, separators)) {
                break;
            } else {
                word += c;
            }
        }
        if (quote != 0)
            return -EINVAL;
        out.push_back(std::move(word));
    }
    words = std::move(out);
    return static_cast<int>(words.size());
}

}  // namespace

int strv_split_full(std::vector<std::string>& words, std::string_view s, std::string_view separators,
                    int flags) {
    if (flags & EXTRACT_UNQUOTE)
        return split_unquote(words, s, separators);

    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_separator(s[i], separators)) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < s.size() && !is_separator(s[end], separators))
            end++;
        out.emplace_back(s.substr(i, end - i));
        i = end;
    }
    words = std::move(out);
    return static_cast<int>(words.size());
}

std::string strv_join(const std::vector<std::string>& list, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
        if (i > 0)
            out += separator;
        out += list[i];
    }
    return out;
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
