// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <functional>

#include "context.h"

#ifndef VERNAD_HANDLERS
#error "service-manager.h belongs to the bus handlers (vernad-handlers)"
#endif

// The service manager, which sets up the consoles and passes the locale on to services.
inline constexpr const char* MANAGER_BUS_NAME = "org.ondrel.velkor1";
inline constexpr const char* MANAGER_OBJECT_PATH = "/org/ondrel/velkor1";
inline constexpr const char* MANAGER_INTERFACE = "org.ondrel.velkor1.Manager";

// Both send their call without waiting: done runs from the loop with 0 or a negative errno once the
// manager answered, failed or timed out, after a failure was logged.
using ManagerDone = std::function<void(int result)>;
// Makes the service manager set up the consoles again.
void vconsole_reload(GDBusConnection* bus, ManagerDone done);
// Hands the stored locale to the service manager, so that services started later inherit it.
void locale_update_system_manager(const Context& c, GDBusConnection* bus, ManagerDone done);
