// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <initializer_list>

#include "bus-members.h"

// Registers the object; Get, GetAll and Set on org.freedesktop.DBus.Properties are served from the
// member table, methods are dispatched once the caller's uid is known.
int bus_add_implementation(GDBusConnection* bus, const BusObjectImplementation& object, void* userdata);

// Emits PropertiesChanged with the current values, filled by the getters.
int bus_emit_properties_changed(GDBusConnection* bus, const char* path, const char* interface,
                                std::initializer_list<const char*> properties);
