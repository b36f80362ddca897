// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test-helpers.h"
#include "xkb-check.h"

namespace {

constexpr std::nullopt_t unset = std::nullopt;

int check_de(KeymapCheck& check, GDBusMessage* m) {
    return verify_x11_keymap_for_message(check, m, "pc105", "de", unset, unset);
}

}  // namespace

// A method that waits for polkit runs again for the same message: the keymap it checked before
// the wait is not compiled a second time.
TEST(XkbCheck, CompilesOncePerMessage) {
    KeymapCheck check;
    auto m1 = new_message();
    int first = check_de(check, m1.get());
    EXPECT_EQ(check.compiles, 1U);
    EXPECT_EQ(check_de(check, m1.get()), first);
    EXPECT_EQ(check.compiles, 1U);

    auto m2 = new_message();
    EXPECT_EQ(check_de(check, m2.get()), first);
    EXPECT_EQ(check.compiles, 2U);

    // Without a message nothing is kept.
    check_de(check, nullptr);
    check_de(check, nullptr);
    EXPECT_EQ(check.compiles, 4U);
    EXPECT_EQ(check.message, nullptr);
}
