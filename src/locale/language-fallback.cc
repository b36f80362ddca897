#include <cerrno>

#include "fileio.h"
#include "macro.h"
#include "mapping.h"

int find_language_fallback(const std::string& lang, std::string& language) {
    assert_se(!lang.empty());

    const std::string path = language_fallback_map_path();
    FilePtr f;
    int r = fopen_regular(path, f);
    if (r < 0)
        return r;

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
