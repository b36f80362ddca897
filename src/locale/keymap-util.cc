/*
 * Holds the steps that the readers, writers and bus handlers of the settings groups share.
 * tracking_refresh() decides whether a file must be parsed and tracking_parsed() settles the
 * result of that parse. After a write, tracking_record_write() takes over the file's new time,
 * while tracking_forget() drops message and stamp after a failure. These functions work on the
 * references they are given, so a caller must pass the message and stamp of the same group each
 * time.
 */
#include "keymap-util.h"

#include <sys/stat.h>

#include <cerrno>

#include "bus-object.h"
#include "locale1-bus.h"
#include "log.h"
#include "root.h"

Context::~Context() {
    context_clear(*this);
}

// Can run twice, since the destructor calls it again after an explicit call. The stamps are kept,
// so a later refresh that finds the file's time unchanged still reports Current although the
// values are gone.
void context_clear(Context& c) {
    for (std::optional<std::string>& v : c.locale_values)
        v.reset();
    c.x11_layout.reset();
    c.x11_options.reset();
    c.x11_model.reset();
    c.x11_variant.reset();
    c.vc_keymap.reset();
    c.vc_keymap_toggle.reset();
    c.locale_last_message.reset();
    c.x11_last_message.reset();
    c.vc_last_message.reset();
    // Last: pending queries hold this context as their handlers' user data.
    c.auth_registry.reset();
}

int tracking_refresh(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp, GDBusMessage* m,
                     std::string (*path_of)(), std::string& path, FileState& state) {
    if (m) {
        if (m == last_message.get()) {
            state = FileState::Current;
            return 0;
        }
        // Recorded before the stat, so further reads for the same message return early even when
        // the file is missing.
        last_message = ref_object(m);
    }

    path = path_of();
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        if (errno != ENOENT) {
            int r = -errno;
            // Without this, the message recorded above would make its next read return Current
            // with values that were not checked.
            tracking_forget(last_message, stamp);
            return r;
        }
        stamp = USEC_INFINITY;
        state = FileState::Missing;
        return 0;
    }
    uint64_t t = timespec_load(st.st_mtim);
    // Tests for equality, not order: with stamp 2000, a file restored with time 1000 counts as
    // Changed too.
    if (stamp != USEC_INFINITY && stamp == t) {
        state = FileState::Current;
        return 0;
    }
    stamp = t;
    state = FileState::Changed;
    return 0;
}

// Memory already holds what was written, so taking over the new time spares the next read a parse
// of our own output.
void tracking_record_write(uint64_t& stamp, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) >= 0)
        stamp = timespec_load(st.st_mtim);
}

void tracking_forget(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp) {
    last_message.reset();
    stamp = USEC_INFINITY;
}

int tracking_parsed(GObjectPtr<GDBusMessage>& last_message, uint64_t& stamp, int r, FileState& state) {
    if (r == -ENOENT) {
        stamp = USEC_INFINITY;
        state = FileState::Missing;
        return 0;
    }
    if (r < 0)
        tracking_forget(last_message, stamp);
    // A result of 0 or more passes through with state as the caller had it.
    return r;
}

// The path functions take no arguments, so each can be passed to tracking_refresh() as path_of.
std::string locale_conf_path() {
    return root_path("/etc/locale.conf");
}

std::string vconsole_conf_path() {
    return root_path("/etc/vconsole.conf");
}

std::string x11_keyboard_conf_path() {
    return root_path("/etc/X11/xorg.conf.d/00-keyboard.conf");
}

int method_authorize(BusCall& call, Context& c, const char* action, bool interactive, BusError& error) {
    int r = bus_verify_polkit_async(call, action, interactive, c.auth_registry, error);
    if (r < 0)
        return r;
    return r == 0 ? 1 : 0;
}

int bus_error_write_failed(BusError& error, int r, const char* what) {
    log_error_errno(r, "Failed to set %s: %m", what);
    return bus_error_set_errnof(error, r, "Failed to set %s: %m", what);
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

// Only fills in the reply and makes no log call of its own, unlike bus_error_write_failed().
int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path) {
    bus_error_setf(error, BUS_ERROR_FAILED, "Failed to read %s from %s: %s", what, path.c_str(),
                   file_error_text(r));
    return r;
}
