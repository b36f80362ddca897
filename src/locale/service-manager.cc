// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service-manager.h"

#include <optional>
#include <string>
#include <vector>

#include "bus-client.h"
#include "log.h"
#include "macro.h"

// Sends the service manager two requests: to restart the console setup unit and to bring its
// environment in line with the stored locale. In both, the caller's done moves into the reply
// callback, which logs a negative result and then passes it on. The locale request copies what it
// needs from the Context while it is built, so its callback does not refer to the Context.
void vconsole_reload(GDBusConnection* bus, ManagerDone done) {
    bus_call_method_async(bus, MANAGER_BUS_NAME, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "RestartUnit",
                          g_variant_new("(ss)", "velkor-vconsole-setup.service", "replace"),
                          [done = std::move(done)](int r, const GError* error) {
                              if (r < 0)
                                  log_error_errno(r, "Failed to issue method call: %s",
                                                  bus_error_message(error, r).c_str());
                              done(r);
                          });
}

void locale_update_system_manager(const Context& c, GDBusConnection* bus, ManagerDone done) {
    std::vector<const char*> unset;
    std::vector<std::string> set;
    unset.reserve(_VARIABLE_LC_MAX);
    set.reserve(_VARIABLE_LC_MAX);
    // Each variable lands in exactly one list, with an empty value counted as unset. With only
    // LANG=C.UTF-8 stored, set holds that one assignment and unset holds the names of the others,
    // which clears values left from an earlier locale.
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        const char* name = locale_variable_to_string(i);
        const std::optional<std::string>& v = c.locale_values[i];
        if (v && !v->empty())
            set.push_back(std::string{name} + "=" + *v);
        else
            unset.push_back(name);
    }
    assert_se(set.size() + unset.size() == _VARIABLE_LC_MAX);

    GVariantBuilder args;
    // Two string arrays, the names to unset before the assignments. Each is opened with its
    // explicit type, so it may stay empty, as the first does when every variable has a value.
    g_variant_builder_init(&args, G_VARIANT_TYPE("(asas)"));
    g_variant_builder_open(&args, G_VARIANT_TYPE("as"));
    for (const char* name : unset)
        g_variant_builder_add(&args, "s", name);
    g_variant_builder_close(&args);
    g_variant_builder_open(&args, G_VARIANT_TYPE("as"));
    for (const std::string& assignment : set)
        g_variant_builder_add(&args, "s", assignment.c_str());
    g_variant_builder_close(&args);

    bus_call_method_async(bus, MANAGER_BUS_NAME, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                          "UnsetAndSetEnvironment", g_variant_builder_end(&args),
                          [done = std::move(done)](int r, const GError* error) {
                              if (r < 0)
                                  log_error_errno(r, "Failed to update the manager environment: %s",
                                                  bus_error_message(error, r).c_str());
                              done(r);
                          });
}
