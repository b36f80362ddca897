// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vconsole-data.h"

#include <cerrno>
#include <string_view>

#include "env-file.h"
#include "log.h"
#include "root.h"

namespace {

// An empty field is unset: its variable goes away instead of becoming an empty assignment.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

int vconsole_write_file(Context& c, const std::string& path) {
    // The file is shared with the console setup and the administrator (FONT=, comments, shell
    // statements): every line but our two assignments stays as it is.
    return update_env_file(path, {
                                     {"KEYMAP", non_empty(c.vc_keymap)},
                                     {"KEYMAP_TOGGLE", non_empty(c.vc_keymap_toggle)},
                                 });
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
        int r = parse_env_file_sentinel(*path, {
                                                   {"KEYMAP", &c.vc_keymap},
                                                   {"KEYMAP_TOGGLE", &c.vc_keymap_toggle},
                                               });
        // KEYMAP= names no keymap: unset, so that a client sending back what it read changes nothing.
        c.vc_keymap = non_empty(c.vc_keymap);
        c.vc_keymap_toggle = non_empty(c.vc_keymap_toggle);
        return r;
    });
}

int vconsole_write_data(Context& c) {
    const std::string path = vconsole_conf_path();
    return c.vc_tracking.written(path, vconsole_write_file(c, path));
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
