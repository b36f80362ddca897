// SPDX-License-Identifier: LGPL-2.1-or-later
#include "strv.h"

#include <cerrno>

namespace {

bool is_separator(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

// Splits words the way a shell would without expansions. A quoted empty string ("" or '') is a word:
// "a \"b\" \"\"" has three, which is how an empty value is written.
int split_unquote(std::vector<std::string>& words, std::string_view s, std::string_view separators) {
    // Words gather here and replace the caller's list only at the end, so an -EINVAL leaves that
    // list as it was.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_separator(s[i], separators)) {
            i++;
            continue;
        }
        std::string word;
        // The quote character that is open, or 0 outside quotes. Quotes may open and close within
        // a word: a"b c"d is the one word "ab cd".
        char quote = 0;
        for (; i < s.size(); i++) {
            char c = s[i];
            // Tested before the backslash, which is therefore an ordinary character between single
            // quotes. Elsewhere, double quotes included, it is dropped and the next character is
            // taken literally, be it a quote, a separator or another backslash.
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
                // The separator is left for the outer loop to skip.
                break;
            } else {
                word += c;
            }
        }
        if (quote != 0)
            return -EINVAL;
        // The word began at a character that is no separator, so it can be empty only if it was
        // written as a pair of quotes.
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

    // Runs of separators give no empty words: "a,,b" split at "," is two words, unlike in
    // xkb_rules_split_list().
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
