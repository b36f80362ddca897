// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The daemon's names on the system bus, for the daemon and its client alike.
inline constexpr const char* LOCALE1_BUS_NAME = "org.ondrel.locale1";
inline constexpr const char* LOCALE1_OBJECT_PATH = "/org/ondrel/locale1";
inline constexpr const char* LOCALE1_INTERFACE = "org.ondrel.locale1";
