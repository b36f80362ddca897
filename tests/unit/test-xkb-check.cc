// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "sandbox.h"
#include "test-helpers.h"
#include "xkb-check.h"

namespace {

// Only the layout varies, so in these tests it alone tells one cache entry from another.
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
    // Without the library no result can be cached, so the rest would have nothing to check.
    if (de == -EOPNOTSUPP)
        GTEST_SKIP() << "libxkbcommon is not installed";
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
    EXPECT_EQ(keymap_cache_compile(cache, names_of("no-such-layout")), -EINVAL);
    EXPECT_EQ(keymap_cache_find(cache, names_of("no-such-layout")), -EINVAL);
    // The variant is part of the key: the same model and layout with "nodeadkeys" is a different
    // entry.
    EXPECT_EQ(keymap_cache_find(cache, XkbNames{"pc105", "de", "nodeadkeys", std::nullopt}), std::nullopt);
    // One compile for "de" and one for "no-such-layout"; the lookups in between add none.
    EXPECT_EQ(cache.compiles, 2U);

    // "de" used last, so "no-such-layout" is the first to go.
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
    // Adds one name fewer than the maximum to the two already held, which is one too many. With a
    // maximum of 4, x0 to x2 would make 5 names for 4 places, so exactly one entry has to go.
    for (size_t i = 0; i + 1 < KEYMAP_CACHE_MAX; i++)
        keymap_cache_compile(cache, names_of(("x" + std::to_string(i)).c_str()));
    EXPECT_EQ(cache.entries.size(), KEYMAP_CACHE_MAX);
    EXPECT_EQ(keymap_cache_find(cache, names_of("no-such-layout")), std::nullopt);
    EXPECT_EQ(keymap_cache_find(cache, names_of("de")), 0);
}

constexpr const char* BASE_LST = "usr/share/X11/xkb/rules/base.lst";
constexpr const char* BASE_EXTRAS = "usr/share/X11/xkb/rules/base.extras.xml";

// The layout "us" is in every list written below, so the answer depends on the model alone.
bool unknown_model(const char* model) {
    XkbUnknownName unknown;
    return x11_names_find_unknown(std::string{model}, std::string{"us"}, std::nullopt, std::nullopt, unknown);
}

// The lists are read once while they stand still, and again when either file changes.
TEST(XkbCheck, RulesListsAreRememberedUntilAFileChanges) {
    SandboxRoot root;
    root.write(BASE_LST, "! model\n  pc105 Generic\n\n! layout\n  us English\n");
    root.write(BASE_EXTRAS,
               "<xkbConfigRegistry><modelList/><layoutList/><optionList/></xkbConfigRegistry>\n");
    // Lets files written a moment ago be remembered at once, which the read counts below rely on.
    ScopedEnv settled{"VELKOR_FILE_SETTLE_USEC", "0"};
    // The counter is not tied to this test, so the checks compare with its value at the start.
    unsigned reads = xkb_rules_reads();
    EXPECT_FALSE(unknown_model("pc105"));
    EXPECT_TRUE(unknown_model("pc104"));
    EXPECT_EQ(xkb_rules_reads(), reads + 1);

    root.write(BASE_LST, "! model\n  pc104 Generic\n\n! layout\n  us English\n");
    // The new text has the same length as the old, so the size does not show the change; the later
    // timestamp does.
    touch_later(root.path(BASE_LST), 1);
    EXPECT_FALSE(unknown_model("pc104"));
    EXPECT_EQ(xkb_rules_reads(), reads + 2);
    // The content stays the same here; a new timestamp on the second file is enough to cause a
    // read.
    touch_later(root.path(BASE_EXTRAS), 2);
    EXPECT_FALSE(unknown_model("pc104"));
    EXPECT_EQ(xkb_rules_reads(), reads + 3);
}

}  // namespace
