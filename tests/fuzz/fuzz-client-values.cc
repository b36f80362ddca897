// SPDX-License-Identifier: LGPL-2.1-or-later
// The checks on names clients send: a name any of them accepts cannot change which file a path
// built from it names.
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz-util.h"
#include "keymap-lookup.h"
#include "locale-util.h"
#include "string-util.h"
#include "x11-convert.h"
#include "x11-data.h"
#include "xkb-names.h"

namespace {

// True when dir + "/" + name, read component by component, never climbs above dir, and the name
// reaches the system whole (a NUL byte would cut the path short).
bool stays_below(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    long depth = 0;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part == "..")
            depth--;
        else if (!part.empty() && part != ".")
            depth++;
        if (depth < 0)
            return false;
    }
    return true;
}

// Converted keymaps are found by the client's X11 layout. Only xkb/us.map is one; the same name in
// every directory above the xkb/ ones would be found by a layout that climbs out of them.
void make_keymap_files() {
    for (std::string_view dir : KBD_KEYMAP_DIRS) {
        std::filesystem::path xkb = std::filesystem::path{dir}.relative_path() / "xkb";
        fuzz_write_file(fuzz_path((xkb / "us.map").string()), "");
        for (std::filesystem::path up = xkb.parent_path(); !up.empty(); up = up.parent_path())
            fuzz_write_file(fuzz_path((up / "escaped.map").string()), "");
    }
    fuzz_write_file(fuzz_path("escaped.map"), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool keymap_files = (make_keymap_files(), true);
    (void)keymap_files;
    std::string_view s = fuzz_text(data, size);

    // The C library looks the name up as a directory of its own.
    if (locale_is_valid(s))
        FUZZ_CHECK(!s.empty() && s.size() <= 128 && stays_below(s));

    // A keymap is found as <dir>/.../<name>.map[.gz], and a converted one as <dir>/xkb/<name>.map.
    if (keymap_is_valid(s))
        FUZZ_CHECK(!s.empty() && stays_below(s));

    // Goes between double quotes in the X11 file, unescaped, and names a converted keymap.
    if (string_is_safe(s)) {
        FUZZ_CHECK(s.find_first_of(std::string_view{"\"\\\n\r\0", 5}) == std::string_view::npos);
        std::string keymap;
        if (find_converted_keymap(std::string{s}, std::nullopt, keymap) > 0)
            FUZZ_CHECK(keymap == "us");
    }

    // X11 names reach the XKB rules, which make file names and include statements of them, and the
    // X11 file: no path, no include syntax, nothing the file could not hold.
    for (XkbNameList kind :
         {XkbNameList::Model, XkbNameList::Layouts, XkbNameList::Variants, XkbNameList::Options})
        if (xkb_names_are_valid(kind, s))
            FUZZ_CHECK(x11_value_is_valid(s) && s.find_first_of("/.()+|%!=*$ ") == std::string_view::npos &&
                       s.find(",-") == std::string_view::npos && !s.starts_with('-'));
    return 0;
}
