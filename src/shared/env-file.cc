#include "env-file.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "fileio.h"

namespace {

// Far beyond any configuration file; stops a device node posing as one from filling memory.
constexpr size_t ENV_FILE_MAX = 16U * 1024U * 1024U;

struct Assignment {
    std::string name;
    std::string value;
};

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool env_name_is_valid(std::string_view name) {
    if (name.empty() || !is_name_start(name.front()))
        return false;
    for (char c : name)
        if (!is_name_char(c))
            return false;
    return true;
}

bool is_plain_char(char c) {
    return is_name_char(c) || std::string_view{".,:/@%+=-"}.find(c) != std::string_view::npos;
}

int read_env_text(const std::string& path, std::string& text) {
    FilePtr f;
    int r = fopen_regular(path, f);
    if (r < 0)
        return r;
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, f.get());
        buf.append(chunk, n);
        if (buf.size() > ENV_FILE_MAX)
            return -EFBIG;
        if (n < sizeof chunk)
            break;
    }
    if (ferror(f.get()))
        return errno > 0 ? -errno : -EIO;
    text = std::move(buf);
    return 0;
}

// Reads the assignments the shell would make when sourcing the text. Whatever the shell would
// expand, run or read differently from a plain assignment is refused instead of guessed.
class EnvParser {
public:
    explicit EnvParser(std::string_view text) : s_{text} {}

    int parse(std::vector<Assignment>& out) {
        // A NUL byte cannot be part of a shell variable.
        if (s_.find('\0') != std::string_view::npos)
            return -EINVAL;
        std::vector<Assignment> result;
        for (;;) {
            skip_blanks(true);
            if (at_end())
                break;
            if (peek() == '#') {
                skip_comment();
                continue;
            }
            Assignment a;
            int r = parse_assignment(a);
            if (r < 0)
                return r;
            result.push_back(std::move(a));
        }
        out = std::move(result);
        return 0;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek(size_t offset = 0) const { return pos_ + offset < s_.size() ? s_[pos_ + offset] : '\0'; }
    bool at_continuation() const { return peek() == '\\' && peek(1) == '\n'; }

    // The shell drops backslash-newline before it splits words, so it counts as nothing.
    void skip_blanks(bool newlines) {
        while (!at_end()) {
            if (is_blank(peek()) || (newlines && peek() == '\n'))
                pos_++;
            else if (at_continuation())
                pos_ += 2;
            else
                break;
        }
    }

    void skip_comment() {
        size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    }

    int parse_assignment(Assignment& a) {
        // "export" only counts as the keyword when a blank follows; "export=1" is a variable.
        if (s_.substr(pos_).starts_with("export") && is_blank(peek(6))) {
            pos_ += 6;
            skip_blanks(false);
        }

        size_t start = pos_;
        while (!at_end() && is_name_char(peek()))
            pos_++;
        std::string_view name = s_.substr(start, pos_ - start);
        if (!env_name_is_valid(name) || peek() != '=')
            return -EINVAL;
        pos_++;
        a.name = name;

        int r = parse_value(a.value);
        if (r < 0)
            return r;

        // After the value only blanks and a comment may follow; another word would be a command.
        skip_blanks(false);
        if (at_end())
            return 0;
        if (peek() == '\n') {
            pos_++;
            return 0;
        }
        if (peek() == '#') {
            skip_comment();
            return 0;
        }
        return -EINVAL;
    }

    int parse_value(std::string& value) {
        // The last character that counts for tilde expansion; a line continuation is not one.
        char prev = '=';
        while (!at_end()) {
            char c = peek();
            if (is_blank(c) || c == '\n')
                break;
            switch (c) {
                case '\\':
                    // A backslash that escapes nothing: shells disagree on what it means.
                    if (pos_ + 1 >= s_.size())
                        return -EINVAL;
                    if (peek(1) != '\n') {
                        value += peek(1);
                        prev = '\\';
                    }
                    pos_ += 2;
                    continue;
                case '\'': {
                    size_t end = s_.find('\'', pos_ + 1);
                    if (end == std::string_view::npos)
                        return -EINVAL;
                    value += s_.substr(pos_ + 1, end - pos_ - 1);
                    pos_ = end + 1;
                    prev = c;
                    continue;
                }
                case '"': {
                    int r = parse_double_quoted(value);
                    if (r < 0)
                        return r;
                    prev = c;
                    continue;
                }
                case '$':
                case '`':
                    return -EINVAL;
                // Operators would end the assignment and start something else.
                case '|':
                case '&':
                case ';':
                case '<':
                case '>':
                case '(':
                case ')':
                    return -EINVAL;
                // The shell keeps a carriage return as part of the value; a file with DOS line ends
                // is refused rather than read as values ending in "\r".
                case '\r':
                    return -EINVAL;
                case '~':
                    // Tilde expansion applies at the start of the value and after an unquoted ':'.
                    if (prev == '=' || prev == ':')
                        return -EINVAL;
                    break;
                default:
                    break;
            }
            value += c;
            prev = c;
            pos_++;
        }
        return 0;
    }

    int parse_double_quoted(std::string& value) {
        pos_++;
        for (;;) {
            if (at_end())
                return -EINVAL;
            char c = peek();
            if (c == '"') {
                pos_++;
                return 0;
            }
            if (c == '$' || c == '`')
                return -EINVAL;
            if (c == '\\') {
                char next = peek(1);
                if (next == '\\' || next == '"' || next == '$' || next == '`') {
                    value += next;
                    pos_ += 2;
                    continue;
                }
                if (next == '\n') {
                    pos_ += 2;
                    continue;
                }
                // Any other backslash inside double quotes is an ordinary character.
            }
            value += c;
            pos_++;
        }
    }
};

int parse_env_file(const std::string& path, std::vector<Assignment>& assignments) {
    std::string text;
    int r = read_env_text(path, text);
    if (r < 0)
        return r;
    return EnvParser{text}.parse(assignments);
}

}  // namespace

int parse_env_file_sentinel(const std::string& path, std::initializer_list<EnvField> fields) {
    std::vector<Assignment> assignments;
    int r = parse_env_file(path, assignments);
    if (r < 0)
        return r;
    // Only a file read to the end changes the fields, so a bad file leaves them as they were.
    for (const EnvField& field : fields)
        for (const Assignment& a : assignments)
            if (a.name == field.name)
                *field.place = a.value;
    return 0;
}

int load_env_file(const std::string& path, std::vector<std::string>& out) {
    std::vector<Assignment> assignments;
    int r = parse_env_file(path, assignments);
    if (r < 0)
        return r;
    std::vector<Assignment> merged;
    for (Assignment& a : assignments) {
        bool found = false;
        for (Assignment& m : merged)
            if (m.name == a.name) {
                m.value = std::move(a.value);
                found = true;
                break;
            }
        if (!found)
            merged.push_back(std::move(a));
    }
    std::vector<std::string> result;
    result.reserve(merged.size());
    for (const Assignment& m : merged)
        result.push_back(m.name + "=" + m.value);
    out = std::move(result);
    return 0;
}

// Double quotes rather than single: the four escapes are all the shell honours there, and a newline
// inside them is part of the value for both the shell and our reader.
std::string env_file_quote(std::string_view value) {
    bool plain = !value.empty();
    for (char c : value)
        if (!is_plain_char(c)) {
            plain = false;
            break;
        }
    if (plain)
        return std::string{value};

    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

int write_env_file_label(const std::string& path, const std::vector<std::string>& assignments) {
    // Check everything before the temporary file exists, so a bad list never replaces a good file.
    for (const std::string& a : assignments) {
        size_t eq = a.find('=');
        if (eq == std::string::npos || !env_name_is_valid(std::string_view{a}.substr(0, eq)) ||
            a.find('\0') != std::string::npos)
            return -EINVAL;
    }

    return write_file_atomic(path, 0644, [&assignments](FILE* f) {
        for (const std::string& a : assignments) {
            size_t eq = a.find('=');
            std::string line =
                a.substr(0, eq + 1) + env_file_quote(std::string_view{a}.substr(eq + 1)) + "\n";
            if (fwrite(line.data(), 1, line.size(), f) != line.size())
                return errno > 0 ? -errno : -EIO;
        }
        return 0;
    });
}
