// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>

// Sends a state string to $NOTIFY_SOCKET ("@name" is an abstract socket). Returns > 0 when sent,
// 0 when there is no socket to send to, negative on failure. The environment is left in place.
int notify_send(const char* state);
int notify_sendf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The watchdog period asked of us through $WATCHDOG_USEC (and $WATCHDOG_PID), 0 when none.
uint64_t watchdog_period_usec();
// How often to send "WATCHDOG=1": half that period, so one late ping is no miss; 0 when none is asked.
uint64_t watchdog_interval_usec();
