// SPDX-License-Identifier: LGPL-2.1-or-later
// The keyboard model map and the language fallback map: rows come back within the asked word counts,
// and the reader always reaches the end of the file. The lookups and both keyboard conversions run over
// the same map, asked for what its first rows hold.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz-util.h"
#include "language-fallback.h"
#include "mapping.h"
#include "vconsole-convert.h"
#include "x11-convert.h"

namespace {

// The first row read, if any.
std::vector<std::string> read_all_rows(const std::string& path, unsigned n_min, unsigned n_max) {
    FilePtr f{fopen(path.c_str(), "re")};
    FUZZ_CHECK(f);
    std::vector<std::string> first;
    unsigned n = 0, rows = 0;
    for (;;) {
        std::vector<std::string> row;
        int r = read_next_mapping(path.c_str(), n_min, n_max, f.get(), n, row);
        if (r <= 0)
            return first;
        FUZZ_CHECK(row.size() >= n_min && row.size() <= n_max);
        // Each row takes a line of its own.
        FUZZ_CHECK(++rows <= n);
        if (rows == 1)
            first = std::move(row);
    }
}

std::optional<std::string> column(const std::string& word) {
    return word == "-" ? std::nullopt : std::optional<std::string>{word};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        std::string p = fuzz_path("usr/share/velkor/map");
        setenv("VELKOR_KBD_MODEL_MAP", p.c_str(), 1);
        setenv("VELKOR_LANGUAGE_FALLBACK_MAP", p.c_str(), 1);
        return p;
    }();
    fuzz_write_file(path, fuzz_text(data, size));

    std::vector<std::string> model_row = read_all_rows(path, 5, UINT_MAX);
    std::vector<std::string> fallback_row = read_all_rows(path, 2, 2);

    // Left to the sanitizers: any answer is a fine one here.
    std::string language;
    if (!fallback_row.empty() && !fallback_row[0].empty())
        (void)find_language_fallback(fallback_row[0], language);
    if (!model_row.empty()) {
        Context to_x11;
        to_x11.vc_keymap = model_row[0];
        (void)vconsole_convert_to_x11(to_x11);

        Context to_console;
        to_console.x11_layout = column(model_row[1]);
        to_console.x11_model = column(model_row[2]);
        to_console.x11_variant = column(model_row[3]);
        to_console.x11_options = column(model_row[4]);
        std::optional<std::string> keymap;
        if (to_console.x11_layout && !to_console.x11_layout->empty())
            (void)find_legacy_keymap(to_console, keymap);
    }
    return 0;
}
