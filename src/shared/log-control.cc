// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log-control.h"

#include <cerrno>
#include <string>

#include "bus-dispatch.h"
#include "log.h"
#include "string-util.h"

namespace {

// Puts the process's log level and short program name on the bus as properties of one object.
// Reads are answered at once from the getters, while a write of the level has two stages: the text
// is parsed first, then the caller's uid is looked up asynchronously, and the level changes only
// in that callback, for uid 0. The invocation is carried into the callback and answered there,
// unless the text was already refused.
int property_get_log_level(GDBusConnection*, const char*, const char*, const char*, BusReply& reply, void*,
                           BusError&) {
    return reply.append(std::optional<std::string>{log_level_to_string(log_get_max_level())});
}

int property_get_syslog_identifier(GDBusConnection*, const char*, const char*, const char*, BusReply& reply,
                                   void*, BusError&) {
    return reply.append(std::optional<std::string>{program_invocation_short_name});
}

// A null error_name means success, answered with an empty reply; message is then unused.
void answer(GDBusMethodInvocation* invocation, const char* error_name, const char* message) {
    if (error_name)
        g_dbus_method_invocation_return_dbus_error(invocation, error_name, message);
    else
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The caller's uid comes from the bus, asked without blocking the loop.
void property_set_log_level(GDBusMethodInvocation* invocation, const char*, GVariant* value, void*) noexcept {
    try {
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            return answer(invocation, BUS_ERROR_INVALID_ARGS, "LogLevel takes a string.");
        std::string_view text = g_variant_get_string(value, nullptr);
        std::optional<int> level = log_level_from_string(text);
        // Only the five level names pass, in exact spelling: "debug" gives 7, while "7" or "Debug"
        // ends here.
        if (!level)
            return answer(invocation, BUS_ERROR_INVALID_ARGS,
                          ("Invalid log level \"" + strtrunc(text) + "\".").c_str());

        bus_get_sender_credentials_async(
            g_dbus_method_invocation_get_connection(invocation),
            g_dbus_method_invocation_get_sender(invocation),
            [invocation, level](int r, const BusCredentials& credentials) noexcept {
                // The callback is noexcept, so an exception from building the error name has to be
                // caught here or it would end the process.
                try {
                    if (r < 0)
                        return answer(invocation, bus_error_name_from_errno(r).c_str(),
                                      "Failed to determine the caller.");
                } catch (...) {
                    return bus_return_error(invocation, log_exception());
                }
                if (credentials.uid != 0)
                    return answer(invocation, BUS_ERROR_ACCESS_DENIED, "Only root may change the log level.");
                log_set_max_level(*level);
                // Filtered by the new level itself: after a change to "error" (3) this LOG_INFO
                // (6) record is dropped.
                log_info("Log level set to %s.", log_level_to_string(*level));
                answer(invocation, nullptr, nullptr);
            });
    } catch (...) {
        // Not yet handed to the uid lookup: nothing else will answer.
        bus_return_error(invocation, log_exception());
    }
}

const BusMember log_control_members[] = {
    bus_writable_property("LogLevel", "s", property_get_log_level, property_set_log_level, 0),
    bus_property("SyslogIdentifier", "s", property_get_syslog_identifier, 0),
};

}  // namespace

const BusObjectImplementation log_control_object = {
    "/org/ondrel/LogControl1",
    "org.ondrel.LogControl1",
    log_control_members,
    std::size(log_control_members),
};
