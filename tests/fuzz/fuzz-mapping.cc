// The keyboard model map and the language fallback map: rows come back within the asked word counts,
// and the reader always reaches the end of the file.
#include <climits>
#include <string>
#include <vector>

#include "fuzz-util.h"
#include "keymap-util.h"

namespace {

void read_all_rows(const std::string& path, unsigned n_min, unsigned n_max) {
    FilePtr f{fopen(path.c_str(), "re")};
    FUZZ_CHECK(f);
    unsigned n = 0, rows = 0;
    for (;;) {
        std::vector<std::string> row;
        int r = read_next_mapping(path.c_str(), n_min, n_max, f.get(), n, row);
        if (r <= 0)
            break;
        FUZZ_CHECK(row.size() >= n_min && row.size() <= n_max);
        // Each row takes a line of its own.
        FUZZ_CHECK(++rows <= n);
    }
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

    read_all_rows(path, 5, UINT_MAX);
    read_all_rows(path, 2, 2);

    // Left to the sanitizers: any second word is a fine answer, even an empty quoted one.
    std::string language;
    for (const char* lang : {"de_DE.UTF-8", "C"})
        (void)find_language_fallback(lang, language);
    return 0;
}
