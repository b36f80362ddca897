// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "bus-members.h"

// "/org/ondrel/LogControl1": LogLevel (settable by root) and SyslogIdentifier.
extern const BusObjectImplementation log_control_object;
