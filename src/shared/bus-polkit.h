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

// Whether the sender of call may perform action. The caller's identity comes from the bus, never
// from the message: uid 0 is accepted as is; anyone else is judged by polkit, interactively if
// interactive is true or the message allows interactive authorization.
// Returns 0 while the answer is pending: the handler returns 1 and is run again with the same
// message once it arrives, and then gets > 0 when authorized, or a negative errno with error set.
int bus_verify_polkit_async(BusCall& call, const char* action, bool interactive, AuthRegistryPtr& registry,
                            BusError& error);
