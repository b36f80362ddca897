// SPDX-License-Identifier: LGPL-2.1-or-later
// 00-keyboard.conf: the reader survives any file, and every set of values the daemon would accept
// from a client is written so that it reads back the same.
#include <optional>
#include <string>

#include "fuzz-util.h"
#include "x11-data.h"

namespace {

// Writers treat an empty value as unset.
std::optional<std::string> normalized(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

bool acceptable(const std::optional<std::string>& v) {
    return !v || x11_value_is_valid(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz_path("etc/X11/xorg.conf.d/00-keyboard.conf");
    fuzz_write_file(path, fuzz_text(data, size));

    Context c;
    if (x11_read_data(c, nullptr) < 0)
        return 0;
    if (!acceptable(c.x11_layout) || !acceptable(c.x11_model) || !acceptable(c.x11_variant) ||
        !acceptable(c.x11_options))
        return 0;

    FUZZ_CHECK(x11_write_data(c) == 0);
    Context back;
    FUZZ_CHECK(x11_read_data(back, nullptr) == 0);
    FUZZ_CHECK(normalized(back.x11_layout) == normalized(c.x11_layout));
    FUZZ_CHECK(normalized(back.x11_model) == normalized(c.x11_model));
    FUZZ_CHECK(normalized(back.x11_variant) == normalized(c.x11_variant));
    FUZZ_CHECK(normalized(back.x11_options) == normalized(c.x11_options));
    return 0;
}
