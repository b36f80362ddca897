// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "bus-call.h"
#include "bus-dispatch.h"
#include "glib-ptr.h"

// Pending authorization queries of method calls, keyed by their message.
struct AuthRegistry;

// Cancels what is still pending; no callback touches the registry afterwards.
void bus_verify_polkit_async_registry_free(AuthRegistry* registry);

using AuthRegistryPtr = std::unique_ptr<AuthRegistry, Deleter<bus_verify_polkit_async_registry_free>>;

// How long a check may wait for polkit: time for a user to answer a password dialog. Past it the
// call fails and polkit is told to drop the check.
constexpr int POLKIT_CHECK_TIMEOUT_MS = 5 * 60 * 1000;

// The handlers make their registry on first use; tests make one with a shorter time limit.
AuthRegistryPtr bus_verify_polkit_async_registry_new(int check_timeout_ms = POLKIT_CHECK_TIMEOUT_MS);

// Whether the sender of call may perform action. The caller's identity comes from the bus, never
// from the message: uid 0 is accepted as is; anyone else is judged by polkit, interactively if
// interactive is true or the message allows interactive authorization.
// Returns 0 while the answer is pending: the handler returns 1 and is run again with the same
// message once it arrives, and then gets > 0 when authorized, or a negative errno with error set.
// A caller that leaves the bus takes its pending checks with it: polkit is told, and the calls are
// dropped unanswered.
int bus_verify_polkit_async(BusCall& call, const char* action, bool interactive, AuthRegistryPtr& registry,
                            BusError& error);

enum {
    BUS_TURN_WAIT = 0,  // the handler returns 1; it runs again from the top when the turn comes
    BUS_TURN_NOW = 1,   // do the work now, then go on to bus_verify_polkit_async()
    BUS_TURN_DONE = 2,  // an earlier run of this call did the work and went on to polkit
};
// For work before the polkit check that costs the loop real time and that the caller's own input
// decides. The call takes one of its caller's authorization slots first, so that a caller over its
// share is refused before any work; then it waits for its turn: one call per loop iteration, the uids
// taking turns, so that one user's flood leaves the loop to everyone else. uid 0 never waits and
// takes no slot. Returns BUS_TURN_*, or a negative errno with error set.
int bus_polkit_take_turn(BusCall& call, AuthRegistryPtr& registry, BusError& error);
