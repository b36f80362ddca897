// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mapping.h"

#include <algorithm>
#include <cstdlib>

#include "config.h"
#include "fileio.h"
#include "log.h"
#include "root.h"
#include "string-util.h"
#include "strv.h"

// Reads rows of words from a mapping file and finds the keyboard model map. Each call goes on from
// the current position of f and skips blank lines, comments and rows it rejects, so one bad line
// does not end the scan. The caller starts n at 0 and passes it back unchanged, since it counts
// skipped lines too: a row after two comment lines is number 3. At end of file or on a read error,
// row keeps what it held.
int read_next_mapping(const char* file, unsigned n_min, unsigned n_max, FILE* f, unsigned& n,
                      std::vector<std::string>& row) {
    for (;;) {
        std::string line;
        int r = read_line_full(f, LONG_LINE_MAX, line);
        if (r <= 0)
            return r;
        n++;

        std::string_view l = strstrip(line);
        if (l.empty() || l.front() == '#')
            continue;

        std::vector<std::string> words;
        if (strv_split_full(words, l, " \t\n\r", EXTRACT_UNQUOTE) < 0) {
            log_warning("%s:%u: unbalanced quote or trailing backslash, ignoring line.", file, n);
            continue;
        }

        if (words.size() < n_min || words.size() > n_max) {
            log_error("Invalid line %s:%u, ignoring.", file, n);
            continue;
        }
        if (!std::all_of(words.begin(), words.end(), file_text_is_valid)) {
            log_warning("%s:%u: not valid UTF-8 or holds a NUL byte, ignoring line.", file, n);
            continue;
        }
        row = std::move(words);
        return 1;
    }
}

// Set but empty still counts: an override must never fall back to the shipped table.
std::string kbd_model_map_path() {
    const char* p = getenv("VELKOR_KBD_MODEL_MAP");
    return p ? std::string{p} : root_path(KBD_MODEL_MAP_PATH);
}

// path is filled in before the open, so it names the file even when this fails.
int kbd_model_map_open(std::string& path, FilePtr& f) {
    path = kbd_model_map_path();
    int r = fopen_regular(path, f);
    if (r < 0)
        return log_error_errno(r, "Failed to open %s: %s", path.c_str(), file_error_text(r));
    return 0;
}
