// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include "context.h"

#ifndef VERNAD_HANDLERS
#error "service-manager.h belongs to the bus handlers (vernad-handlers)"
#endif

// The service manager, which sets up the consoles and passes the locale on to services.
inline constexpr const char* MANAGER_BUS_NAME = "org.ondrel.velkor1";
inline constexpr const char* MANAGER_OBJECT_PATH = "/org/ondrel/velkor1";
inline constexpr const char* MANAGER_INTERFACE = "org.ondrel.velkor1.Manager";

// Makes the service manager set up the consoles again. Logs its own failure.
int vconsole_reload(GDBusConnection* bus);
// Hands the stored locale to the service manager, so that services started later inherit it. Logs
// its own failure.
int locale_update_system_manager(const Context& c, GDBusConnection* bus);
