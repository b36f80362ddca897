// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "event-loop.h"

// Counts incoming messages on the connection as activity for the idle time-out, and ends the loop
// of this thread when the bus goes away.
int bus_attach_event(GDBusConnection* bus);

// Runs until a stop signal or an exit request; or, after timeout_usec (unless 0) without incoming
// messages and pending work, releases name, serves what was already queued for us and returns 0. A stop
// signal ends that serving too: what still waits is answered by its guard's on_stop.
int bus_event_loop_with_idle(Event& event, GDBusConnection* bus, const char* name, uint64_t timeout_usec);
