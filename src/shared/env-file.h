// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// What a writer of a settings file did when it succeeded; the int results of the writers carry it.
enum FileUpdate : int { FILE_REMOVED = 0, FILE_WRITTEN = 1 };

// A variable to set, or without a value to remove.
struct EnvUpdate {
    const char* name;
    std::optional<std::string> value;
};

// Sets or removes each variable and keeps every other byte of the file where it is: comments, blank
// lines, other assignments, statements the reader skips. A variable's last assignment is replaced
// where it stands and earlier ones go; one the file lacks is appended. The file is replaced atomically
// (mode 0644), and an edit another writer made meanwhile is kept (edit_file_atomic()). Returns FILE_WRITTEN,
// or FILE_REMOVED when the file was removed (or never existed) because nothing but blank lines would
// be left, -EINVAL for a name or value the file cannot hold (nothing written), -ESTALE when
// other writers kept changing it, or the reader's and writer's errors.
int update_env_file(const std::string& path, const std::vector<EnvUpdate>& updates);

// Whether the writer takes the value: valid UTF-8 without NUL bytes, and nothing that would need an
// escape inside double quotes ('\\', '"', '$', '`').
bool env_value_is_writable(std::string_view value);

// The value as the writer puts it on the right of "=": plain when safe, else in double quotes;
// std::nullopt for a value it does not take.
std::optional<std::string> env_file_quote(std::string_view value);
