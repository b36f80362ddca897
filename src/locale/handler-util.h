// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "bus-call.h"
#include "bus-error.h"
#include "context.h"

// Only the handlers library and what links it see this header: keymap-util neither signals nor
// takes a call.
#ifndef VERNAD_HANDLERS
#error "handler-util.h belongs to the bus handlers (vernad-handlers)"
#endif

// What the bus handlers share: the error answers, the authorization step and the announcement.

// A handler's failed read: logged with the text bus_error_read_failed() answers with.
int method_read_failed(BusError& error, int r, const char* what, const std::string& path);
// A handler's failed write: logged, and answered with "Failed to set <what>: <reason>". Returns r.
int bus_error_write_failed(BusError& error, int r, const char* what);

// The authorization step every method takes before it changes a group, for the caller of call, and
// its turn in the group's queue: 0 to go on, 1 when the call waits for polkit or for its turn (the
// handler runs again from the top then, and returns this 1 to leave the call pending), or a negative
// errno with error set.
int method_authorize(BusCall& call, Context& c, BusCallQueue& queue, const char* action, bool interactive,
                     BusError& error);

// The settings groups, each announced as a whole when it changed.
enum class SettingsGroup { Locale, X11, VConsole };

// The info line that records a change once it is written, for an administrator who asks who changed
// what: "Changed locale to LANG=de_DE.UTF-8, LC_TIME=en_GB.UTF-8; caller uid=1000 pid=4242
// comm="vernatool"." ("unset" for no values). The locale logs the assignments it wrote.
void log_locale_change(const BusCall& call, const std::vector<std::string>& assignments);
// A keyboard group logs its set values by the names its file gives them ("Changed X11 keyboard to
// XkbLayout=de, XkbModel=pc105; ..."); converted adds " (converted from the <other group>)".
void log_keyboard_change(const BusCall& call, const Context& c, SettingsGroup group, bool converted = false);
// PropertiesChanged of the group's properties with their current values. The change is on disk by
// then, so a signal that cannot be sent does not undo it.
void emit_group_changed(GDBusConnection* bus, SettingsGroup group);
