// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <string>

#include "bus-call.h"
#include "bus-error.h"
#include "context.h"

// Console group: /etc/vconsole.conf, under the sandbox root. Like every reader and writer of a
// group, both leave the group to be read from the file again when they fail (ChangeTracking::forget).
std::string vconsole_conf_path();
int vconsole_read_data(Context& c, GDBusMessage* m);
int vconsole_write_data(Context& c);
// The getter of VConsoleKeymap and VConsoleKeymapToggle.
int property_get_vconsole(GDBusConnection* bus, const char* path, const char* interface, const char* property,
                          BusReply& reply, void* userdata, BusError& error);
