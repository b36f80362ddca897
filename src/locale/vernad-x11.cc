#include <cerrno>
#include <optional>
#include <string>

#include "fileio.h"
#include "handler-util.h"
#include "log.h"
#include "string-util.h"
#include "vernad-keyboard.h"
#include "x11-convert.h"
#include "x11-data.h"
#include "xkb-check.h"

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

    for (const std::optional<std::string>* v : {&layout, &model, &variant, &options})
        if (*v && !x11_value_is_valid(**v))
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Received invalid keyboard data");

    r = verify_x11_keymap_for_message(c.x11_keymap_check, call.message(), model, layout, variant, options);
    if (r < 0) {
        log_error_errno(
            r, "Cannot compile XKB keymap for new x11 keyboard layout ('%s' / '%s' / '%s' / '%s'): %m",
            strempty(model), strempty(layout), strempty(variant), strempty(options));
        if (r == -EOPNOTSUPP)
            return bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED,
                                  "Local keyboard configuration not supported on this system.");
        return bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                              "Specified keymap cannot be compiled, refusing as invalid.");
    }

    r = method_authorize(call, c, "org.ondrel.locale1.set-keyboard", interactive, error);
    if (r != 0)
        return r;

    c.x11_layout = std::move(layout);
    c.x11_model = std::move(model);
    c.x11_variant = std::move(variant);
    c.x11_options = std::move(options);

    r = x11_write_data(c);
    if (r < 0)
        return bus_error_write_failed(error, r, "X11 keyboard layout");

    log_info("Changed X11 keyboard layout to '%s' model '%s' variant '%s' options '%s'",
             strempty(c.x11_layout), strempty(c.x11_model), strempty(c.x11_variant), strempty(c.x11_options));

    emit_group_changed(call.connection(), SettingsGroup::X11);

    if (convert) {
        r = x11_convert_to_vconsole_and_emit(c, call);
        if (r < 0)
            log_error_errno(r, "Failed to convert keymap data: %s", file_error_text(r));
    }

    return call.reply_empty();
}
