// SPDX-License-Identifier: LGPL-2.1-or-later
#include "handler-util.h"

#include <initializer_list>
#include <new>
#include <optional>

#include "bus-object.h"
#include "fileio.h"
#include "locale1-bus.h"
#include "log.h"
#include "macro.h"
#include "string-util.h"
#include "strv.h"

// Holds the steps a bus handler puts around a settings change: getting leave and a turn before it,
// logging and announcing it afterwards, and answering when a file fails. A call that has to wait
// gets 1 here and passes through again later, when the queue already knows it as running. The
// keyboard log lines read the values from the context, so they belong after the context holds the
// new ones.
int method_authorize(BusCall& call, Context& c, BusCallQueue& queue, const char* action, bool interactive,
                     BusError& error) {
    // Authorized before it waited its turn: polkit is not asked twice.
    if (queue.runs(call))
        return 0;
    int r = bus_verify_polkit_async(call, action, interactive, c.auth_registry, error);
    if (r < 0)
        return r;
    // Here 0 from the polkit check means the answer is still due, while this method's own 0 means
    // go on, so it is turned into 1.
    if (r == 0)
        return 1;
    // Only an authorized call joins the queue, so one still waiting for polkit holds up no other.
    return queue.take(call) ? 0 : 1;
}

int bus_error_write_failed(BusError& error, int r, const char* what) {
    // The error name depends on r, unlike a failed read, which always answers BUS_ERROR_FAILED.
    // The temporary name string lives until the whole call is done.
    return bus_error_log_setf(error, bus_error_name_from_file_errno(r).c_str(), r, "Failed to set %s: %s",
                              what, file_error_text(r));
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

namespace {

// Each text names its own group in the log and also serves as the source when the other group was
// converted from it.
constexpr const char* VCONSOLE_WHAT = "virtual console keymap";
constexpr const char* X11_WHAT = "X11 keyboard";

// The assignments are built only when needed: the change is made by then, and a log text we cannot
// build must not turn it into an error reply.
template <typename Build>
void log_change(const BusCall& call, const char* what, Build&& build_assignments,
                const char* from = nullptr) {
    // The build runs inside the try, so running out of memory there is caught too.
    try {
        std::vector<std::string> assignments = build_assignments();
        std::string values = assignments.empty() ? "unset" : strv_join(assignments, ", ");
        // The leading space belongs to the optional part: KEYMAP=de converted from X11 logs
        // "KEYMAP=de (converted from the X11 keyboard)", and a null from adds nothing.
        std::string converted = from ? std::string{" (converted from the "} + from + ")" : "";
        log_info("Changed %s to %s%s; caller %s.", what, values.c_str(), converted.c_str(),
                 call.caller_for_log().c_str());
    } catch (const std::bad_alloc&) {
        log_info("Changed %s to (null).", what);
    }
}

// Refers to the value without copying it, so it must not outlive the context field it was made
// from.
struct NamedValue {
    const char* name;
    const std::optional<std::string>& value;
};

// NAME=value for each value that is set, each cut to LOG_VALUE_MAX.
std::vector<std::string> named_values(std::initializer_list<NamedValue> values) {
    std::vector<std::string> out;
    for (const NamedValue& v : values)
        if (is_set(v.value))
            out.push_back(std::string{v.name} + "=" + strtrunc(*v.value));
    return out;
}

}  // namespace

void log_locale_change(const BusCall& call, const std::vector<std::string>& assignments) {
    // The copy is made when log_change() calls the lambda, within its try.
    log_change(call, "locale", [&] { return assignments; });
}

void log_keyboard_change(const BusCall& call, const Context& c, SettingsGroup group, bool converted) {
    if (group == SettingsGroup::VConsole)
        return log_change(
            call, VCONSOLE_WHAT,
            [&] {
                return named_values({{"KEYMAP", c.vc_keymap}, {"KEYMAP_TOGGLE", c.vc_keymap_toggle}});
            },
            converted ? X11_WHAT : nullptr);
    // The locale has no branch here; it is logged through log_locale_change().
    assert_se(group == SettingsGroup::X11);
    log_change(
        call, X11_WHAT,
        [&] {
            return named_values({{"XkbLayout", c.x11_layout},
                                 {"XkbModel", c.x11_model},
                                 {"XkbVariant", c.x11_variant},
                                 {"XkbOptions", c.x11_options}});
        },
        converted ? VCONSOLE_WHAT : nullptr);
}

int method_read_failed(BusError& error, int r, const char* what, const std::string& path) {
    // Comes first because the log line below takes its text from error.message.
    bus_error_read_failed(error, r, what, path);
    return log_error_errno(r, "%s", error.message.c_str());
}
