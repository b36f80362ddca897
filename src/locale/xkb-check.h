// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "xkb-rules.h"

// Looks the names up in xkb-data's lists of rules: true with unknown set for the first one they do not
// know. When the lists cannot be read whole, a debug line says so and the compile check decides alone.
bool x11_names_find_unknown(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                            const std::optional<std::string>& variant,
                            const std::optional<std::string>& options, XkbUnknownName& unknown);
// How often the lists were read from their files rather than taken from memory, for the tests.
unsigned xkb_rules_reads();

// Test-compiles the keymap with libxkbcommon, loaded on first use and kept. 0: compiles,
// -EOPNOTSUPP: no usable library, -ENOMEM: no library context, -EINVAL: does not compile.
int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options);

// The names a keymap is compiled from, in the order of the log lines.
struct XkbNames {
    std::optional<std::string> model, layout, variant, options;
    bool operator==(const XkbNames&) const = default;
};

// The outcomes of the last compiles, so that a repeated request costs no compile. Bounded: every
// entry is what some caller sent.
struct KeymapCache {
    struct Entry {
        XkbNames names;
        int result;
    };
    std::vector<Entry> entries;  // the most recently used first
    // Compiles so far; lets tests see which requests reached the library.
    unsigned compiles = 0;
};
constexpr size_t KEYMAP_CACHE_MAX = 64;

// The remembered outcome of verify_x11_keymap() for names, if any.
std::optional<int> keymap_cache_find(KeymapCache& cache, const XkbNames& names);
// verify_x11_keymap(), remembering what it says of the names themselves.
int keymap_cache_compile(KeymapCache& cache, const XkbNames& names);
