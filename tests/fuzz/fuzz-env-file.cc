// SPDX-License-Identifier: LGPL-2.1-or-later
// vconsole.conf and locale.conf: whatever the reader takes from a file, the writer puts back so that
// the reader sees exactly the same assignments again, or refuses a value that would need an escape.
// The daemon's own rewrites with unchanged values keep what it read: every other assignment of
// vconsole.conf, every locale value of locale.conf.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "env-file.h"
#include "fuzz-util.h"
#include "locale-data.h"
#include "vconsole-data.h"

namespace {

std::optional<std::string> value_of(const std::vector<std::string>& assignments, std::string_view name) {
    for (const std::string& a : assignments)
        if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')
            return a.substr(name.size() + 1);
    return std::nullopt;
}

// The assignments of everything but the console keymaps, in file order.
std::vector<std::string> others(const std::vector<std::string>& assignments) {
    std::vector<std::string> out;
    for (const std::string& a : assignments)
        if (!a.starts_with("KEYMAP=") && !a.starts_with("KEYMAP_TOGGLE="))
            out.push_back(a);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool no_locale_environment = [] {
        // Without locale.conf the daemon reports its own environment instead.
        for (int i = 0; i < _VARIABLE_LC_MAX; i++)
            unsetenv(locale_variable_to_string(i));
        return true;
    }();
    (void)no_locale_environment;
    static const std::string in = fuzz_path("etc/vconsole.conf");
    static const std::string out = fuzz_path("round-trip.conf");
    static const std::string locale_conf = fuzz_path("etc/locale.conf");
    fuzz_write_file(in, fuzz_text(data, size));
    fuzz_write_file(locale_conf, fuzz_text(data, size));

    std::vector<std::string> first;
    std::optional<std::string> keymap, toggle;
    int r = load_env_file(in, first);
    int k = parse_env_file_sentinel(in, {{"KEYMAP", &keymap}, {"KEYMAP_TOGGLE", &toggle}});
    FUZZ_CHECK((r < 0) == (k < 0));
    if (r < 0) {
        FUZZ_CHECK(!keymap && !toggle);
        return 0;
    }
    // Both readers agree on the value that counts.
    FUZZ_CHECK(keymap == value_of(first, "KEYMAP"));
    FUZZ_CHECK(toggle == value_of(first, "KEYMAP_TOGGLE"));

    std::vector<std::string> names;
    for (const std::string& a : first)
        names.push_back(a.substr(0, a.find('=')));
    std::vector<EnvUpdate> updates;
    bool writable = true;
    for (size_t i = 0; i < first.size(); i++) {
        std::string value = first[i].substr(names[i].size() + 1);
        writable = writable && env_value_is_writable(value);
        updates.push_back({names[i].c_str(), std::move(value)});
    }
    unlink(out.c_str());
    r = update_env_file(out, updates);
    FUZZ_CHECK(r == (!writable ? -EINVAL : first.empty() ? FILE_REMOVED : FILE_WRITTEN));
    if (r == FILE_WRITTEN) {
        std::vector<std::string> second;
        FUZZ_CHECK(load_env_file(out, second) == 0);
        FUZZ_CHECK(second == first);
    }

    // The daemon's rewrite with the values it read keeps every other assignment where it was; an
    // empty KEYMAP= reads as unset and goes.
    Context c;
    FUZZ_CHECK(vconsole_read_data(c, nullptr) == 0);
    // Refused only when no way of writing it reads back as asked; the file then stays as it was.
    if (vconsole_write_data(c) == -EINVAL) {
        std::vector<std::string> unchanged;
        FUZZ_CHECK(load_env_file(in, unchanged) == 0);
        FUZZ_CHECK(unchanged == first);
        return 0;
    }
    std::vector<std::string> third;
    r = load_env_file(in, third);
    FUZZ_CHECK(r == 0 || r == -ENOENT);
    FUZZ_CHECK(others(third) == others(first));
    for (auto [name, value] : {std::pair{"KEYMAP", &keymap}, std::pair{"KEYMAP_TOGGLE", &toggle}})
        FUZZ_CHECK(value_of(third, name) == (*value && !(*value)->empty() ? *value : std::nullopt));

    Context l;
    FUZZ_CHECK(locale_read_data(l, nullptr) == 0);
    LocaleValues values = l.locale_values;
    std::optional<std::vector<std::string>> written;
    r = locale_write_data(l, written);
    if (r == -EINVAL) {
        FUZZ_CHECK(fuzz_read_file(locale_conf) == std::string{fuzz_text(data, size)});
        return 0;
    }
    FUZZ_CHECK(r == 0);
    Context back;
    FUZZ_CHECK(locale_read_data(back, nullptr) == 0);
    // An empty value is written as none.
    for (std::optional<std::string>& v : values)
        if (v && v->empty())
            v.reset();
    FUZZ_CHECK(back.locale_values == values);
    return 0;
}
