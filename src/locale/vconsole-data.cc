#include "vconsole-data.h"

#include <cerrno>
#include <string_view>

#include "bus-client.h"
#include "env-file.h"
#include "handler-util.h"
#include "log.h"
#include "root.h"
#include "service-manager.h"
#include "strv.h"

namespace {

// An empty field is unset: its variable goes away instead of becoming an empty assignment.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

int vconsole_write_file(Context& c, const std::string& path) {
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

    if (list.empty())
        return remove_settings_file(path);
    return write_env_file_label(path, list);
}

}  // namespace

std::string vconsole_conf_path() {
    return root_path("/etc/vconsole.conf");
}

int vconsole_read_data(Context& c, GDBusMessage* m) {
    return c.vc_tracking.read(m, vconsole_conf_path, [&c](const std::string* path) {
        c.vc_keymap.reset();
        c.vc_keymap_toggle.reset();
        if (!path)
            return 0;
        return parse_env_file_sentinel(*path, {
                                                  {"KEYMAP", &c.vc_keymap},
                                                  {"KEYMAP_TOGGLE", &c.vc_keymap_toggle},
                                              });
    });
}

int vconsole_write_data(Context& c) {
    const std::string path = vconsole_conf_path();
    return c.vc_tracking.written(path, vconsole_write_file(c, path));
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
