// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include "glib-ptr.h"

// The system bus connection. Returns 0, or EXIT_UNREACHABLE after printing "<what>: " and the
// address tried.
int tool_bus(GObjectPtr<GDBusConnection>& bus, const char* what);

// One call to the daemon's object, whose reply GDBus checks against reply_type. Returns 0, or the
// exit status after printing "<what>: <why>": EXIT_UNREACHABLE when no velkor-vernad answers on the
// bus, else EXIT_FAILURE with the daemon's message. parameters may be floating and are consumed
// either way. When stderr is a terminal and a second passes without an answer, the waiting line
// (unless empty) says what we wait for until the answer comes. A change has no time-out: the daemon
// may wait for a password or build a locale first. When the daemon refuses a value (InvalidArgs),
// invalid_args_hint, if given, follows its message as the line that says what to do.
int locale1_call(const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* reply_type, const char* what, const char* waiting, bool change,
                 GVariantPtr& reply, const char* invalid_args_hint = nullptr);

inline constexpr const char* WAITING_FOR_DAEMON = "Waiting for velkor-vernad...";
