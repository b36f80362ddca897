// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>

// A count of microseconds from the environment variable name, for the settings that tests shorten:
// fallback when it is unset or empty, and, with a warning naming what it sets, when it is no whole
// number from min to max.
uint64_t env_usec(const char* name, const char* what, uint64_t min, uint64_t max, uint64_t fallback);
