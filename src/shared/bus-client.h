// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <functional>

#include "glib-ptr.h"

// The system bus (honours DBUS_SYSTEM_BUS_ADDRESS).
int bus_default_system(GObjectPtr<GDBusConnection>& bus);

// Requests the name; if the bus does not grant it, logs and ends the loop with a failure.
int bus_request_name_async(GDBusConnection* bus, const char* name);

// Gives the name back, waiting for the bus's answer; a failure is logged.
int bus_release_name(GDBusConnection* bus, const char* name);

// A synchronous call with the default time-out whose reply is not needed. On failure error holds
// the answer (for bus_error_message) and the result is its errno.
int bus_call_method(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* member, GVariant* parameters, GErrorPtr& error);

// The same without waiting: done runs from the loop once the call was answered, failed or timed out
// (the default time-out), with 0 or the errno, and the error when it failed.
using BusCallDone = std::function<void(int result, const GError* error)>;
void bus_call_method_async(GDBusConnection* bus, const char* destination, const char* path,
                           const char* interface, const char* member, GVariant* parameters, BusCallDone done);
