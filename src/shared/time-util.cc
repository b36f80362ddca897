// SPDX-License-Identifier: LGPL-2.1-or-later
#include "time-util.h"

namespace {

constexpr uint64_t USEC_PER_SEC = 1000000U;
constexpr uint64_t NSEC_PER_USEC = 1000U;

}  // namespace

uint64_t timespec_load(const struct timespec& ts) {
    if (ts.tv_sec < 0 || ts.tv_nsec < 0)
        return USEC_INFINITY;
    uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
    // Rounds down: 1999 ns count as 1 usec.
    uint64_t usec = static_cast<uint64_t>(ts.tv_nsec) / NSEC_PER_USEC;
    // Tested by division because the product could wrap around. The largest result is
    // USEC_INFINITY - 1, so a real time never reads as "no time recorded".
    if (sec > (USEC_INFINITY - 1 - usec) / USEC_PER_SEC)
        return USEC_INFINITY;
    return sec * USEC_PER_SEC + usec;
}
