// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "test-helpers.h"
#include "xkb-check.h"

namespace {

XkbNames names_of(const char* layout) {
    return XkbNames{"pc105", layout, std::nullopt, std::nullopt};
}

// A repeated request, whether it compiles or not, costs no compile; the oldest unused names make
// room for new ones.
TEST(XkbCheck, CacheRemembersTheLastNames) {
    KeymapCache cache;
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), std::nullopt);
    int de = keymap_cache_compile(cache, names_of("de"));
    ASSERT_TRUE(de == 0 || de == -EOPNOTSUPP) << de;
    if (de == -EOPNOTSUPP)
        GTEST_SKIP() << "libxkbcommon is not installed";
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
    EXPECT_EQ(keymap_cache_compile(cache, names_of("no-such-layout")), -EINVAL);
    EXPECT_EQ(keymap_cache_find(cache, names_of("no-such-layout")), -EINVAL);
    EXPECT_EQ(keymap_cache_find(cache, XkbNames{"pc105", "de", "nodeadkeys", std::nullopt}), std::nullopt);
    EXPECT_EQ(cache.compiles, 2U);

    // "de" used last, so "no-such-layout" is the first to go.
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
    for (size_t i = 0; i + 1 < KEYMAP_CACHE_MAX; i++)
        keymap_cache_compile(cache, names_of(("x" + std::to_string(i)).c_str()));
    EXPECT_EQ(cache.entries.size(), KEYMAP_CACHE_MAX);
    EXPECT_EQ(keymap_cache_find(cache, names_of("no-such-layout")), std::nullopt);
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
}

}  // namespace
