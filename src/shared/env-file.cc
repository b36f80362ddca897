// SPDX-License-Identifier: LGPL-2.1-or-later
#include "env-file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "fileio.h"
#include "log.h"

namespace {

// Enough to show what is wrong with a file; a huge broken one must not flood the journal.
constexpr unsigned SKIP_WARNINGS_MAX = 10;

constexpr std::string_view UTF8_BOM = "\xef\xbb\xbf";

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

// One statement as the shell reads it, from the start of its line through its line end, and what
// it assigns; name is empty for a statement that is no plain assignment.
struct EnvStatement {
    size_t begin, end;
    std::string name, value;
};

bool is_plain_char(char c) {
    return is_name_char(c) || std::string_view{".,:/@%+=-"}.find(c) != std::string_view::npos;
}

// Reads the assignments the shell would make when sourcing the text. A line that is anything but a
// plain assignment (an expansion, a command, a syntax error) is skipped with a warning, never
// guessed at, and so is a value that is not valid UTF-8 or holds a NUL byte. Two departures from
// the shell, for files written on other systems: a leading byte-order mark and a "\r" before the
// line end are ignored. Without a path it warns about nothing: a writer that keeps the lines it
// skips has nothing to report.
class EnvParser {
public:
    EnvParser(const std::string* path, std::string_view text) : path_{path}, s_{text} {}

    // Hands every statement to sink, in file order.
    template <typename Sink>
    void parse(Sink&& sink) {
        if (s_.starts_with(UTF8_BOM))
            pos_ = UTF8_BOM.size();
        for (;;) {
            skip_blanks(true);
            if (at_end())
                break;
            if (peek() == '#') {
                skip_comment();
                continue;
            }
            size_t start = pos_;
            EnvStatement st{line_start(start), 0, {}, {}};
            int r = parse_assignment(st.name, st.value);
            if (r == 0 && !file_text_is_valid(st.value))
                r = -EILSEQ;
            if (r < 0) {
                pos_ = start;
                skip_statement();
                warn_skipped(start, r);
                st.name.clear();
                st.value.clear();
            }
            st.end = pos_;
            sink(std::move(st));
        }
        if (path_ && skipped_ > SKIP_WARNINGS_MAX)
            log_warning("%s: %u more lines ignored.", path_->c_str(), skipped_ - SKIP_WARNINGS_MAX);
    }

private:
    const std::string* path_;
    std::string_view s_;
    size_t pos_ = 0;
    unsigned skipped_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek(size_t offset = 0) const { return pos_ + offset < s_.size() ? s_[pos_ + offset] : '\0'; }
    bool at_continuation() const { return peek() == '\\' && peek(1) == '\n'; }
    // A "\r" that only ends a line.
    bool at_crlf() const { return peek() == '\r' && (peek(1) == '\n' || pos_ + 1 == s_.size()); }

    // The indentation before p goes with the statement at p.
    size_t line_start(size_t p) const {
        while (p > 0 && is_blank(s_[p - 1]))
            p--;
        return p;
    }

    void warn_skipped(size_t start, int r) {
        if (!path_ || ++skipped_ > SKIP_WARNINGS_MAX)
            return;
        auto line = static_cast<unsigned>(
            std::count(s_.begin(), s_.begin() + static_cast<ptrdiff_t>(start), '\n') + 1);
        log_warning("%s:%u: %s, ignoring line.", path_->c_str(), line,
                    r == -EILSEQ ? "value is not valid UTF-8 or holds a NUL byte" : "not a plain assignment");
    }

    // The shell drops backslash-newline before it splits words, so it counts as nothing.
    void skip_blanks(bool newlines) {
        while (!at_end()) {
            if (is_blank(peek()) || (newlines && (peek() == '\n' || at_crlf())))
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

    void skip_line_of(size_t p) {
        size_t nl = s_.find('\n', p);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    }

    // Moves past a statement that was refused, as far as the shell would read it: quotes and
    // backslashes may carry it over several lines, and what they hold must not be read as
    // assignments of their own. A quote that never closes ends at its own line.
    void skip_statement() {
        bool word_start = true;
        while (!at_end()) {
            char c = peek();
            if (c == '\n') {
                pos_++;
                return;
            }
            if (c == '#' && word_start) {
                skip_comment();
                return;
            }
            word_start = is_blank(c);
            if (c == '\\') {
                pos_ = std::min(pos_ + 2, s_.size());
            } else if (c == '\'') {
                size_t end = s_.find('\'', pos_ + 1);
                if (end == std::string_view::npos)
                    return skip_line_of(pos_);
                pos_ = end + 1;
            } else if (c == '"') {
                size_t p = pos_ + 1;
                while (p < s_.size() && s_[p] != '"')
                    p += s_[p] == '\\' ? 2 : 1;
                if (p >= s_.size())
                    return skip_line_of(pos_);
                pos_ = p + 1;
            } else {
                pos_++;
            }
        }
    }

    int parse_assignment(std::string& name_out, std::string& value) {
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

        int r = parse_value(value);
        if (r < 0)
            return r;

        // After the value only blanks and a comment may follow; another word would be a command.
        skip_blanks(false);
        if (at_crlf())
            pos_++;
        if (at_end()) {
            name_out = name;
            return 0;
        }
        if (peek() == '\n') {
            pos_++;
            name_out = name;
            return 0;
        }
        if (peek() == '#') {
            skip_comment();
            name_out = name;
            return 0;
        }
        return -EINVAL;
    }

    int parse_value(std::string& value) {
        // The last character that counts for tilde expansion; a line continuation is not one.
        char prev = '=';
        while (!at_end()) {
            char c = peek();
            if (is_blank(c) || c == '\n' || at_crlf())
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
                // The shell keeps a carriage return inside a value; only one at the line end is dropped.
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

// Calls sink(name, value) for each plain assignment.
template <typename Sink>
int parse_env_file(const std::string& path, Sink&& sink) {
    std::string text;
    int r = read_full_file(path, text);
    if (r < 0)
        return r;
    EnvParser{&path, text}.parse([&sink](EnvStatement&& st) {
        if (!st.name.empty())
            sink(std::move(st.name), std::move(st.value));
    });
    return 0;
}

// The value is one env_value_is_writable() accepts.
std::string env_assignment_line(std::string_view name, std::string_view value) {
    std::string line{name};
    line += '=';
    line += *env_file_quote(value);
    line += '\n';
    return line;
}

// What follows starts a statement of its own: the last line ends, and a backslash before its end
// does not join the two.
void end_last_statement(std::string& text) {
    if (text.empty())
        return;
    if (text.back() != '\n')
        text += '\n';
    size_t backslashes = 0;
    for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; i--)
        backslashes++;
    if (backslashes % 2 == 1)
        text += '\n';
}

// The file's text with each update applied, in place or else at the start.
void env_text_update(std::string_view text, const std::vector<EnvUpdate>& updates, bool in_place,
                     std::string& out) {
    struct Owned {
        size_t begin, end;
        const EnvUpdate* update;
    };
    std::vector<Owned> owned;
    EnvParser{nullptr, text}.parse([&](EnvStatement&& st) {
        auto u = st.name.empty()
                     ? updates.end()
                     : std::find_if(updates.begin(), updates.end(),
                                    [&st](const EnvUpdate& candidate) { return st.name == candidate.name; });
        if (u != updates.end())
            owned.push_back(Owned{st.begin, st.end, &*u});
    });

    // The shell keeps the last assignment: that one is replaced where it stands, earlier ones go.
    std::vector<const EnvUpdate*> placed;
    for (size_t i = owned.size(); i-- > 0;) {
        const EnvUpdate* u = owned[i].update;
        bool keep = in_place && u->value && std::find(placed.begin(), placed.end(), u) == placed.end();
        if (keep)
            placed.push_back(u);
        else
            owned[i].update = nullptr;
    }
    size_t copied = 0;
    if (!in_place) {
        copied = text.starts_with(UTF8_BOM) ? UTF8_BOM.size() : 0;
        out.append(text.substr(0, copied));
        for (const EnvUpdate& u : updates)
            if (u.value) {
                out += env_assignment_line(u.name, *u.value);
                placed.push_back(&u);
            }
    }
    for (const Owned& o : owned) {
        out.append(text.substr(copied, o.begin - copied));
        copied = o.end;
        if (o.update)
            out += env_assignment_line(o.update->name, *o.update->value);
    }
    out.append(text.substr(copied));

    for (const EnvUpdate& u : updates) {
        if (!u.value || std::find(placed.begin(), placed.end(), &u) != placed.end())
            continue;
        end_last_statement(out);
        out += env_assignment_line(u.name, *u.value);
        placed.push_back(&u);
    }
}

// A comment is an administrator's note: a file goes only when nothing but blanks would be left.
bool env_text_is_blank(std::string_view text) {
    if (text.starts_with(UTF8_BOM))
        text.remove_prefix(UTF8_BOM.size());
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> env_text_assignments(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    EnvParser{nullptr, text}.parse([&out](EnvStatement&& st) {
        if (!st.name.empty())
            out.emplace_back(std::move(st.name), std::move(st.value));
    });
    return out;
}

// Whether the reader takes from after what the update promises: the other assignments of before
// as they were, and each updated variable's value as given.
bool env_text_updated_as_asked(std::string_view before, std::string_view after,
                               const std::vector<EnvUpdate>& updates) {
    auto owned = [&updates](const std::pair<std::string, std::string>& a) {
        return std::any_of(updates.begin(), updates.end(),
                           [&a](const EnvUpdate& u) { return a.first == u.name; });
    };
    std::vector<std::pair<std::string, std::string>> was = env_text_assignments(before),
                                                     is = env_text_assignments(after), is_others = is;
    std::erase_if(was, owned);
    std::erase_if(is_others, owned);
    if (was != is_others)
        return false;
    for (const EnvUpdate& u : updates) {
        std::optional<std::string> last;
        for (const auto& [name, value] : is)
            if (name == u.name)
                last = value;
        if (last != u.value)
            return false;
    }
    return true;
}

}  // namespace

int parse_env_file_sentinel(const std::string& path, std::initializer_list<EnvField> fields) {
    // The file is read whole before parsing, and parsing only skips lines, so a file that cannot be
    // read leaves the fields as they were.
    return parse_env_file(path, [&fields](std::string&& name, std::string&& value) {
        for (const EnvField& field : fields)
            if (name == field.name)
                *field.place = value;
    });
}

int load_env_file(const std::string& path, std::vector<std::string>& out) {
    std::vector<std::string> result;
    std::unordered_map<std::string, size_t> index;
    int r = parse_env_file(path, [&](std::string&& name, std::string&& value) {
        auto [it, added] = index.try_emplace(name, result.size());
        std::string assignment = name + "=" + value;
        if (added)
            result.push_back(std::move(assignment));
        else
            result[it->second] = std::move(assignment);
    });
    if (r < 0)
        return r;
    out = std::move(result);
    return 0;
}

bool env_value_is_writable(std::string_view value) {
    return file_text_is_valid(value) && value.find_first_of("\\\"$`") == std::string_view::npos;
}

// Double quotes rather than single: a newline inside them is part of the value for both the shell
// and our reader. No escapes: inside a command substitution that our reader skips, the shell would
// undo them and expand what they guarded.
std::optional<std::string> env_file_quote(std::string_view value) {
    if (!env_value_is_writable(value))
        return std::nullopt;
    if (!value.empty() && std::all_of(value.begin(), value.end(), is_plain_char))
        return std::string{value};
    std::string out = "\"";
    out += value;
    out += '"';
    return out;
}

int update_env_file(const std::string& path, const std::vector<EnvUpdate>& updates) {
    for (const EnvUpdate& u : updates)
        if (!env_name_is_valid(u.name) || (u.value && !env_value_is_writable(*u.value)))
            return -EINVAL;

    bool written = false;
    // A file that cannot be read is never taken for an empty one.
    int r = edit_file_atomic(path, 0644, [&](const FileSnapshot& before, std::optional<std::string>& after) {
        std::string_view text = before.text ? std::string_view{*before.text} : std::string_view{};
        // After a quote that never closes, where the shell reads on to the end of the file, the
        // reader starts again at the next line; a line written there can change how the quote is
        // read. Then our lines go first, where nothing before them can change them, or the file
        // stays as it is.
        std::string updated;
        env_text_update(text, updates, true, updated);
        if (!env_text_updated_as_asked(text, updated, updates)) {
            updated.clear();
            env_text_update(text, updates, false, updated);
            if (!env_text_updated_as_asked(text, updated, updates))
                return -EINVAL;
        }
        written = !env_text_is_blank(updated);
        if (written)
            after = std::move(updated);
        return 0;
    });
    if (r < 0)
        return r;
    return written ? FILE_WRITTEN : FILE_REMOVED;
}
