// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <sys/types.h>

#include <functional>
#include <optional>

#include "bus-call.h"
#include "glib-ptr.h"

struct BusMember;

// Runs the method's handler once the caller's credentials are known, so that it can authorize root at once
// and runs a second time only after polkit answered. A call without a sender (a peer-to-peer
// connection) runs at once, without credentials. Both answer the call with an error, whatever is thrown.
void bus_dispatch_method(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata) noexcept;

// Runs the handler of a call that was left pending, with the same message, and answers it.
void bus_call_redispatch(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata, std::optional<BusCredentials> sender_credentials) noexcept;
void bus_call_redispatch(PendingCall call) noexcept;

// A handler's later step for a call it left pending, answered like the handler's own result. It runs
// also while the service stops: a call that has begun changing things finishes.
using BusCallStep = std::function<int(BusCall& call, BusError& error)>;
void bus_call_resume(PendingCall call, const BusCallStep& step) noexcept;

// Looks up the sender's uid and pid through the bus without blocking; result is 0 or a negative
// errno. The callback runs at once when the bus already told us; it must not throw, as it runs from
// GDBus.
void bus_get_sender_credentials_async(
    GDBusConnection* bus, const char* sender,
    std::function<void(int result, const BusCredentials& credentials)> callback);
