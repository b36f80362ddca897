// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include "bus-members.h"

// Routes the calls that reach bus to object before GDBus sees them: a call without an interface
// field gets the one interface of the object that has its member, and a call that reaches no object,
// interface, method or property, or sets a read-only one, is answered with the standard error name.
// The argument types of the object's own methods are left to GDBus, which answers InvalidArgs.
void bus_route_add_object(GDBusConnection* bus, const BusObjectImplementation& object);
