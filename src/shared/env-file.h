#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// Files of NAME=value lines in the subset of POSIX shell syntax that `. file` would read the same way:
// comments, blank lines, an optional "export", single and double quotes, backslash escapes. Any
// other line, and a value that is not valid UTF-8 or holds a NUL byte, is skipped with a warning
// naming the file and line; a leading byte-order mark and "\r" line ends are ignored.

struct EnvField {
    const char* name;
    std::optional<std::string>* place;
};

// Sets each requested field found in the file (the last assignment wins); others stay untouched.
// Fails only when the file cannot be read (fopen_regular()'s errors, -EFBIG), changing nothing then.
int parse_env_file_sentinel(const std::string& path, std::initializer_list<EnvField> fields);

// All assignments as NAME=value, in file order, one per name.
int load_env_file(const std::string& path, std::vector<std::string>& assignments);

// Replaces path atomically with exactly these NAME=value assignments, mode 0644.
int write_env_file_label(const std::string& path, const std::vector<std::string>& assignments);

// The value as the writer puts it on the right of "=": plain when safe, else quoted.
std::string env_file_quote(std::string_view value);
