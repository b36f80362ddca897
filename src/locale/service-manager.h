// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The service manager, which sets up the consoles and passes the locale on to services.
inline constexpr const char* MANAGER_BUS_NAME = "org.ondrel.velkor1";
inline constexpr const char* MANAGER_OBJECT_PATH = "/org/ondrel/velkor1";
inline constexpr const char* MANAGER_INTERFACE = "org.ondrel.velkor1.Manager";
