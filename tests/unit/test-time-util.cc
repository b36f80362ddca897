// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include "time-util.h"

// Nanoseconds are cut and not rounded, so {1, 999} gives 1000000, while negative or overflowing
// times give USEC_INFINITY.
TEST(TimeUtil, TimespecLoad) {
    EXPECT_EQ(timespec_load({0, 0}), 0U);
    EXPECT_EQ(timespec_load({1, 999}), 1000000U);
    EXPECT_EQ(timespec_load({1700000000, 123456789}), 1700000000123456U);
    EXPECT_EQ(timespec_load({-1, 0}), USEC_INFINITY);
    // Seconds whose microseconds overflow 64 bits.
    EXPECT_EQ(timespec_load({static_cast<time_t>(UINT64_MAX / 1000000U + 1), 0}), USEC_INFINITY);
}
