// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vernad-vconsole.h"

#include <optional>
#include <string>

#include "fileio.h"
#include "handler-util.h"
#include "keymap-lookup.h"
#include "log.h"
#include "service-manager.h"
#include "string-util.h"
#include "vconsole-convert.h"
#include "vconsole-data.h"
#include "x11-data.h"

namespace {

// 0 when the keymap is installed; otherwise the error for the client, logged when we could not tell.
int check_keymap_installed(const std::string& keymap, BusError& error) {
    int r = keymap_exists(keymap);
    if (r < 0)
        return bus_error_log_errnof(error, r, "Failed to check keymap %s: %m", keymap.c_str());
    if (r == 0)
        return bus_error_setf(error, BUS_ERROR_FAILED, "Keymap %s is not installed.", keymap.c_str());
    return 0;
}

// Refreshes the X11 group for call, converts, and writes and announces the X11 file when it changed.
int vconsole_convert_to_x11_and_emit(Context& c, BusCall& call) {
    int r = x11_read_data(c, call.message());
    if (r < 0)
        return r;

    r = vconsole_convert_to_x11(c);
    if (r <= 0)
        return r;

    r = x11_write_data(c);
    if (r < 0)
        return log_error_errno(r, "Failed to write X11 keyboard layout: %m");
    log_keyboard_change(call, c, SettingsGroup::X11, true);

    emit_group_changed(call.connection(), SettingsGroup::X11);
    return 1;
}

}  // namespace

int method_set_vc_keyboard(BusCall& call, void* userdata, BusError& error) {
    Context& c = *static_cast<Context*>(userdata);
    std::optional<std::string> keymap = call.string_arg(0);
    std::optional<std::string> keymap_toggle = call.string_arg(1);
    bool convert = call.bool_arg(2);
    bool interactive = call.bool_arg(3);

    // Before any file is looked at: a name that is no plain file name must not steer the search.
    for (const std::optional<std::string>* name : {&keymap, &keymap_toggle})
        if (*name && !keymap_is_valid(**name))
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid keymap \"%s\"",
                                  strtrunc(**name).c_str());

    int r = vconsole_read_data(c, call.message());
    if (r < 0)
        return method_read_failed(error, r, "virtual console keymap data", vconsole_conf_path());

    for (const std::optional<std::string>* name : {&keymap, &keymap_toggle}) {
        if (!*name)
            continue;
        r = check_keymap_installed(**name, error);
        if (r < 0)
            return r;
    }

    if (keymap == c.vc_keymap && keymap_toggle == c.vc_keymap_toggle) {
        log_debug("Virtual console keymap was not modified.");
        return call.reply_empty();
    }

    r = method_authorize(call, c, c.keyboard_queue, "org.ondrel.locale1.set-keyboard", interactive, error);
    if (r != 0)
        return r;

    c.vc_keymap = std::move(keymap);
    c.vc_keymap_toggle = std::move(keymap_toggle);

    r = vconsole_write_data(c);
    if (r < 0)
        return bus_error_write_failed(error, r, "virtual console keymap");

    log_keyboard_change(call, c, SettingsGroup::VConsole);

    // Logs its own failure. The file is written, so the change stands whatever the manager answers;
    // the rest follows its answer, once.
    vconsole_reload(call.connection(), [&c](int k) { c.keyboard_queue.resume(k); });
    c.keyboard_queue.park(call, [&c, convert](BusCall& parked, int, BusError&) {
        emit_group_changed(parked.connection(), SettingsGroup::VConsole);
        if (convert) {
            int k = vconsole_convert_to_x11_and_emit(c, parked);
            if (k < 0)
                log_error_errno(k, "Failed to convert keymap data: %s", file_error_text(k));
        }
        return parked.reply_empty();
    });
    return 1;
}
