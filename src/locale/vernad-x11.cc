// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vernad-x11.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "fileio.h"
#include "handler-util.h"
#include "log.h"
#include "service-manager.h"
#include "string-util.h"
#include "vconsole-data.h"
#include "x11-convert.h"
#include "x11-data.h"
#include "xkb-check.h"
#include "xkb-names.h"

namespace {

// The names passed xkb_names_are_valid(): plain words, short enough to quote whole.
int refuse_unknown_name(const XkbUnknownName& unknown, BusError& error) {
    const char* name = unknown.name.c_str();
    switch (unknown.section) {
        case XkbSection::Model:
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown X11 model '%s'", name);
        case XkbSection::Layout:
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown X11 layout '%s'", name);
        case XkbSection::Variant:
            if (unknown.layout.empty())
                return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "X11 variant '%s' has no layout", name);
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown X11 variant '%s' for layout '%s'",
                                  name, unknown.layout.c_str());
        case XkbSection::Option:
            break;
    }
    return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown X11 option '%s'", name);
}

// Refreshes the console group for call, converts, writes and announces when it changed: 1 when the
// consoles need setting up again.
int x11_convert_to_vconsole_and_emit(Context& c, BusCall& call) {
    int r = vconsole_read_data(c, call.message());
    if (r < 0)
        return r;

    r = x11_convert_to_vconsole(c);
    if (r <= 0)
        return r;

    // Nothing to announce or to set up again when the file still holds the old keymap.
    r = vconsole_write_data(c);
    if (r < 0)
        return log_error_errno(r, "Failed to save virtual console keymap: %m");
    log_keyboard_change(call, c, SettingsGroup::VConsole, true);

    emit_group_changed(call.connection(), SettingsGroup::VConsole);
    return 1;
}

int conversion_failed(int r) {
    return log_error_errno(r, "Failed to convert keymap data: %s", file_error_text(r));
}

}  // namespace

int method_set_x11_keyboard(BusCall& call, void* userdata, BusError& error) {
    Context& c = *static_cast<Context*>(userdata);
    std::optional<std::string> layout = call.string_arg(0);
    std::optional<std::string> model = call.string_arg(1);
    std::optional<std::string> variant = call.string_arg(2);
    std::optional<std::string> options = call.string_arg(3);
    bool convert = call.bool_arg(4);
    bool interactive = call.bool_arg(5);

    int r = x11_read_data(c, call.message());
    if (r < 0)
        return method_read_failed(error, r, "x11 keyboard layout data", x11_keyboard_conf_path());

    // Cheapest first: an unchanged request needs neither the library nor polkit, and a malformed
    // one is refused before either.
    if (layout == c.x11_layout && model == c.x11_model && variant == c.x11_variant &&
        options == c.x11_options) {
        log_debug("X11 keyboard layout was not modified.");
        return call.reply_empty();
    }

    // The compile check hands the names to the rules, which make file names and includes of them:
    // plain names only, so that no caller can make us open a path of its choosing. Such a value also
    // fits the X11 file as it is.
    static_assert(XKB_NAME_LIST_MAX <= X11_VALUE_MAX);
    const std::pair<const std::optional<std::string>&, XkbNameList> values[] = {
        {layout, XkbNameList::Layouts},
        {model, XkbNameList::Model},
        {variant, XkbNameList::Variants},
        {options, XkbNameList::Options},
    };
    for (const auto& [value, kind] : values)
        if (value && !xkb_names_are_valid(kind, *value))
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Received invalid keyboard data");

    // Reading xkb-data's lists and compiling cost milliseconds, so they wait for the cap on pending
    // checks and for the caller's turn; names compiled before cost nothing. Only a call that passed both
    // goes on to polkit.
    const XkbNames names{model, layout, variant, options};
    std::optional<int> compiled = keymap_cache_find(c.x11_keymap_cache, names);
    // A call that waited for its turn in the keyboard queue passed the check before it waited.
    if (!compiled && c.keyboard_queue.runs(call))
        compiled = 0;
    if (!compiled) {
        r = bus_polkit_take_turn(call, c.auth_registry, error);
        if (r < 0)
            return r;
        if (r == BUS_TURN_WAIT)
            return 1;
        if (r == BUS_TURN_NOW) {
            XkbUnknownName unknown;
            if (x11_names_find_unknown(model, layout, variant, options, unknown))
                return refuse_unknown_name(unknown, error);
            compiled = keymap_cache_compile(c.x11_keymap_cache, names);
        } else
            compiled = 0;
    }
    if (*compiled < 0) {
        r = *compiled;
        // Any user may send these as fast as the bus carries them: only root's reach the journal.
        std::optional<uid_t> uid = call.sender_uid();
        log_full_errno(
            uid == 0 ? LOG_ERR : LOG_DEBUG, r,
            "Cannot compile XKB keymap for new x11 keyboard layout ('%s' / '%s' / '%s' / '%s'): %m",
            strtrunc(strempty(model)).c_str(), strtrunc(strempty(layout)).c_str(),
            strtrunc(strempty(variant)).c_str(), strtrunc(strempty(options)).c_str());
        if (r == -EOPNOTSUPP)
            return bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED,
                                  "Local keyboard configuration not supported on this system.");
        return bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                              "Specified keymap cannot be compiled, refusing as invalid.");
    }

    r = method_authorize(call, c, c.keyboard_queue, "org.ondrel.locale1.set-keyboard", interactive, error);
    if (r != 0)
        return r;

    c.x11_layout = std::move(layout);
    c.x11_model = std::move(model);
    c.x11_variant = std::move(variant);
    c.x11_options = std::move(options);

    r = x11_write_data(c);
    if (r < 0)
        return bus_error_write_failed(error, r, "X11 keyboard layout");

    log_keyboard_change(call, c, SettingsGroup::X11);

    emit_group_changed(call.connection(), SettingsGroup::X11);

    if (convert) {
        r = x11_convert_to_vconsole_and_emit(c, call);
        if (r < 0)
            conversion_failed(r);
        else if (r > 0) {
            // The answer waits for the manager's, without holding up anyone else.
            vconsole_reload(call.connection(), [&c](int k) { c.keyboard_queue.resume(k); });
            c.keyboard_queue.park(call, [](BusCall& parked, int reloaded, BusError&) {
                if (reloaded < 0)
                    conversion_failed(reloaded);
                return parked.reply_empty();
            });
            return 1;
        }
    }

    return call.reply_empty();
}
