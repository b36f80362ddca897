// SPDX-License-Identifier: LGPL-2.1-or-later
// Enabling a locale in /etc/locale.gen: the first line of the input is the client's locale, the rest
// the file. The rewrite changes at most the one line it enables (or appends it), trims the lines
// before that line and copies the lines after it unchanged; a failed rewrite leaves the file as it was.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz-util.h"
#include "locale-gen.h"
#include "locale-util.h"
#include "string-util.h"

namespace {

// Lines without their "\n"; a last line without one still counts. The reader takes "\r\n" as one
// terminator, so the lines it sees lose that "\r"; the written file has plain "\n" ends.
std::vector<std::string_view> lines_of(std::string_view text, bool crlf) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (crlf && nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

void check_rewrite(std::string_view before, std::string_view after, std::string_view entry) {
    FUZZ_CHECK(after.ends_with('\n'));
    std::vector<std::string_view> in = lines_of(before, true), out = lines_of(after, false);
    size_t i = 0;
    bool changed = false;
    for (; i < in.size() && !changed; i++) {
        FUZZ_CHECK(i < out.size());
        if (out[i] == strstrip(in[i]))
            continue;
        FUZZ_CHECK(out[i] == entry && strstrip(in[i]).starts_with('#'));
        changed = true;
    }
    if (changed) {
        FUZZ_CHECK(out.size() == in.size());
        for (; i < in.size(); i++)
            FUZZ_CHECK(out[i] == in[i]);
    } else {
        FUZZ_CHECK(out.size() == in.size() + 1 && out.back() == entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz_text(data, size);
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
        return 0;
    // Only names the client checks let through reach the rewrite.
    const std::string locale{text.substr(0, nl)};
    if (!locale_is_valid(locale))
        return 0;
    const std::string_view before = text.substr(nl + 1);

    static const std::string path = fuzz_path("etc/locale.gen");
    fuzz_write_file(path, before);
    int r = locale_gen_enable_entry(locale);
    std::optional<std::string> after = fuzz_read_file(path);
    FUZZ_CHECK(after);
    if (r < 0 || *after == before) {
        FUZZ_CHECK(*after == before);
        return 0;
    }
    check_rewrite(before, *after, locale + " UTF-8");
    return 0;
}
