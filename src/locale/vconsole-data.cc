#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "bus-client.h"
#include "env-file.h"
#include "keymap-util.h"
#include "log.h"
#include "strv.h"

namespace {

// An empty field is unset: its variable goes away instead of becoming an empty assignment.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

int vconsole_write_file(Context& c) {
    const std::string path = vconsole_conf_path();
    // The file is shared with the console setup (FONT=, XKBLAYOUT=, ...): carry every other line.
    // A file that cannot be read is never taken for an empty one.
    std::vector<std::string> list;
    int r = load_env_file(path, list);
    if (r < 0 && r != -ENOENT)
        return r;

    r = strv_env_assign(list, "KEYMAP", non_empty(c.vc_keymap));
    if (r < 0)
        return r;
    r = strv_env_assign(list, "KEYMAP_TOGGLE", non_empty(c.vc_keymap_toggle));
    if (r < 0)
        return r;

    if (list.empty()) {
        if (unlink(path.c_str()) < 0)
            return errno == ENOENT ? 0 : -errno;
        c.vc_stamp = USEC_INFINITY;
        return 0;
    }

    r = write_env_file_label(path, list);
    if (r < 0)
        return r;
    tracking_record_write(c.vc_stamp, path);
    return 0;
}

}  // namespace

int vconsole_read_data(Context& c, GDBusMessage* m) {
    std::string path;
    FileState state;
    int r = tracking_refresh(c.vc_last_message, c.vc_stamp, m, vconsole_conf_path, path, state);
    if (r < 0 || state == FileState::Current)
        return r;

    c.vc_keymap.reset();
    c.vc_keymap_toggle.reset();
    if (state == FileState::Missing)
        return 0;

    c.vc_parses++;
    r = parse_env_file_sentinel(path, {
                                          {"KEYMAP", &c.vc_keymap},
                                          {"KEYMAP_TOGGLE", &c.vc_keymap_toggle},
                                      });
    return tracking_parsed(c.vc_last_message, c.vc_stamp, r, state);
}

int vconsole_write_data(Context& c) {
    int r = vconsole_write_file(c);
    if (r < 0)
        tracking_forget(c.vc_last_message, c.vc_stamp);
    return r;
}

int vconsole_reload(GDBusConnection* bus) {
    GErrorPtr error;
    int r = bus_call_method(bus, MANAGER_BUS_NAME, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "RestartUnit",
                            g_variant_new("(ss)", "velkor-vconsole-setup.service", "replace"), error);
    if (r < 0)
        return log_error_errno(r, "Failed to issue method call: %s",
                               bus_error_message(error.get(), r).c_str());
    return 0;
}

int property_get_vconsole(GDBusConnection*, const char*, const char*, const char* property, BusReply& reply,
                          void* userdata, BusError& error) {
    Context& c = *static_cast<Context*>(userdata);
    int r = vconsole_read_data(c, reply.message());
    if (r < 0)
        return bus_error_read_failed(error, r, "virtual console keymap data", vconsole_conf_path());

    std::string_view name{property};
    if (name == "VConsoleKeymap")
        return reply.append(c.vc_keymap);
    if (name == "VConsoleKeymapToggle")
        return reply.append(c.vc_keymap_toggle);
    return -EINVAL;
}
