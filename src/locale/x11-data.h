// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "bus-call.h"
#include "bus-error.h"
#include "context.h"
#include "fileio.h"

// X11 group: /etc/X11/xorg.conf.d/00-keyboard.conf, under the sandbox root.
std::string x11_keyboard_conf_path();
int x11_read_data(Context& c, GDBusMessage* m);
int x11_write_data(Context& c);
// Room for the rest of an Option line within the line length the reader takes.
constexpr size_t X11_VALUE_MAX = LONG_LINE_MAX - 64;
// Whether a value can be written as an Option value and read back as it is.
bool x11_value_is_valid(std::string_view value);
// The getter of X11Layout, X11Model, X11Variant and X11Options.
int property_get_xkb(GDBusConnection* bus, const char* path, const char* interface, const char* property,
                     BusReply& reply, void* userdata, BusError& error);
