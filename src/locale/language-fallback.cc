// SPDX-License-Identifier: LGPL-2.1-or-later
#include "language-fallback.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "config.h"
#include "file-stamp.h"
#include "fileio.h"
#include "macro.h"
#include "mapping.h"
#include "root.h"

namespace {

// The map as last read, while its file stands still: most requests name a LANG it has no row for,
// and each would read the whole file again.
struct MapText {
    std::string path;
    FileStamp stamp;
    std::string text;
};
std::optional<MapText> remembered;
unsigned map_reads = 0;

}  // namespace

// Set but empty still counts: an override must never fall back to the shipped table.
std::string language_fallback_map_path() {
    const char* p = getenv("VELKOR_LANGUAGE_FALLBACK_MAP");
    return p ? std::string{p} : root_path(LANGUAGE_FALLBACK_MAP_PATH);
}

unsigned language_fallback_map_reads() {
    return map_reads;
}

int find_language_fallback(const std::string& lang, std::string& language) {
    assert_se(!lang.empty());

    const std::string path = language_fallback_map_path();
    // Before the read: a change while we read shows as a new state the next time.
    PathStamp state;
    int r = path_stamp_get(path, state);
    if (r < 0)
        return r;
    if (!state)
        return -ENOENT;

    std::string fresh;
    const std::string* text = &fresh;
    if (remembered && remembered->path == path && remembered->stamp == *state)
        text = &remembered->text;
    else {
        remembered.reset();
        map_reads++;
        r = read_full_file(path, fresh);
        if (r < 0)
            return r;
        if (path_stamp_settled(state)) {
            remembered = MapText{path, *state, std::move(fresh)};
            text = &remembered->text;
        }
    }
    if (text->empty())
        return 0;

    FilePtr f{fmemopen(const_cast<char*>(text->data()), text->size(), "r")};
    if (!f)
        return -errno;
    unsigned n = 0;
    for (;;) {
        std::vector<std::string> row;
        r = read_next_mapping(path.c_str(), 2, 2, f.get(), n, row);
        if (r <= 0)
            return r;
        assert_se(row.size() == 2);
        // Case matters: to the C library de_DE and de_de are different locales.
        if (row[0] == lang) {
            language = std::move(row[1]);
            return 1;
        }
    }
}
