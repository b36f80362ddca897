// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>
#include <ctime>

// Stamps are microseconds; all bits set means "no time recorded".
constexpr uint64_t USEC_INFINITY = UINT64_MAX;
uint64_t timespec_load(const struct timespec& ts);
