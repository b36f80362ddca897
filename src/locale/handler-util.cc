// SPDX-License-Identifier: LGPL-2.1-or-later
#include "handler-util.h"

#include "bus-object.h"
#include "fileio.h"
#include "locale1-bus.h"
#include "log.h"

int method_authorize(BusCall& call, Context& c, const char* action, bool interactive, BusError& error) {
    int r = bus_verify_polkit_async(call, action, interactive, c.auth_registry, error);
    if (r < 0)
        return r;
    return r == 0 ? 1 : 0;
}

int bus_error_write_failed(BusError& error, int r, const char* what) {
    // Refused by the file system (an immutable file, a read-only /etc), not by polkit: clients take
    // AccessDenied for the latter.
    bool refused = r == -EPERM || r == -EACCES || r == -EROFS;
    return bus_error_log_setf(error, refused ? BUS_ERROR_FAILED : nullptr, r, "Failed to set %s: %s", what,
                              file_error_text(r));
}

void emit_group_changed(GDBusConnection* bus, SettingsGroup group) {
    const char* path = LOCALE1_OBJECT_PATH;
    const char* interface = LOCALE1_INTERFACE;
    switch (group) {
        case SettingsGroup::Locale:
            (void)bus_emit_properties_changed(bus, path, interface, {"Locale"});
            break;
        case SettingsGroup::X11:
            (void)bus_emit_properties_changed(bus, path, interface,
                                              {"X11Layout", "X11Model", "X11Variant", "X11Options"});
            break;
        case SettingsGroup::VConsole:
            (void)bus_emit_properties_changed(bus, path, interface,
                                              {"VConsoleKeymap", "VConsoleKeymapToggle"});
            break;
    }
}

int method_read_failed(BusError& error, int r, const char* what, const std::string& path) {
    bus_error_read_failed(error, r, what, path);
    return log_error_errno(r, "%s", error.message.c_str());
}
