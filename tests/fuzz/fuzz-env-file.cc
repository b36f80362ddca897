// locale.conf and vconsole.conf: whatever the reader takes from a file, the writer puts back so that
// the reader sees exactly the same assignments again.
#include <optional>
#include <string>
#include <vector>

#include "env-file.h"
#include "fuzz-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = fuzz_path("etc/locale.conf");
    const std::string out = fuzz_path("etc/vconsole.conf");
    fuzz_write_file(in, fuzz_text(data, size));

    std::vector<std::string> first;
    std::optional<std::string> lang, keymap;
    int r = load_env_file(in, first);
    int k = parse_env_file_sentinel(in, {{"LANG", &lang}, {"KEYMAP", &keymap}});
    FUZZ_CHECK((r < 0) == (k < 0));
    if (r < 0) {
        FUZZ_CHECK(!lang && !keymap);
        return 0;
    }

    // Both readers agree on the value that counts.
    auto value_of = [&first](std::string_view name) -> std::optional<std::string> {
        for (const std::string& a : first)
            if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
                return a.substr(name.size() + 1);
        return std::nullopt;
    };
    FUZZ_CHECK(lang == value_of("LANG"));
    FUZZ_CHECK(keymap == value_of("KEYMAP"));

    FUZZ_CHECK(write_env_file_label(out, first) == 0);
    std::vector<std::string> second;
    FUZZ_CHECK(load_env_file(out, second) == 0);
    FUZZ_CHECK(second == first);
    return 0;
}
