// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-client.h"

#include <cerrno>
#include <memory>
#include <string>

#include "bus-error.h"
#include "event-loop.h"
#include "log.h"

namespace {

// Talks to the bus as a client: it connects, requests and releases a name, and calls methods
// either blocking or with a callback. An asynchronous call passes a heap object through GLib as
// user data, and the reply function takes it back into a unique_ptr, so it is freed however the
// call ends. GLib errors are turned into errno results on the way. A name request reports its
// outcome only later, and a failure there ends the event loop instead of reaching the requester.
struct NameRequest {
    std::string name;
};

void on_request_name_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    std::unique_ptr<NameRequest> request{static_cast<NameRequest*>(userdata)};
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    GErrorPtr error{raw};
    if (!reply) {
        int r = bus_error_to_errno(error.get());
        // Building the message can throw, and an exception leaving this noexcept function would
        // terminate the process. The exit below stays outside the try, so the loop ends even when
        // logging fails.
        try {
            log_error_errno(r, "Failed to request name %s: %s", request->name.c_str(),
                            bus_error_message(error.get(), r).c_str());
        } catch (...) {
            log_exception();
        }
        return event_exit_current(r);
    }
    guint32 answer = 0;
    // The request asked for a reply of type (u), so GLib has already turned any other type into an
    // error.
    g_variant_get(reply.get(), "(u)", &answer);
    // 1: primary owner, 4: already owner. Queued or refused means another process has it.
    if (answer != 1 && answer != 4) {
        log_error("Name %s is owned by another process, exiting.", request->name.c_str());
        return event_exit_current(-EEXIST);
    }
    log_debug("Acquired name %s.", request->name.c_str());
}

void on_method_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    std::unique_ptr<BusCallDone> done{static_cast<BusCallDone*>(userdata)};
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    GErrorPtr error{raw};
    // done is the caller's code and may throw, which must not pass through GLib. The error it is
    // given is freed when this function returns, so it has to copy what it wants to keep.
    try {
        (*done)(reply ? 0 : bus_error_to_errno(error.get()), error.get());
    } catch (...) {
        log_exception();
    }
}

}  // namespace

void bus_call_method_async(GDBusConnection* bus, const char* destination, const char* path,
                           const char* interface, const char* member, GVariant* parameters,
                           BusCallDone done) {
    auto owned = std::make_unique<BusCallDone>(std::move(done));
    // The null reply type accepts any reply, since only success or failure is passed on. From
    // release() on, the reply function owns the callback.
    g_dbus_connection_call(bus, destination, path, interface, member, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_method_reply, owned.release());
}

int bus_call_method(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* member, GVariant* parameters, GErrorPtr& error) {
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_sync(bus, destination, path, interface, member, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw)};
    // Also clears an error left from an earlier call, as raw stays null on success.
    error.reset(raw);
    return reply ? 0 : bus_error_to_errno(error.get());
}

int bus_default_system(GObjectPtr<GDBusConnection>& bus) {
    GError* raw = nullptr;
    // GLib shares one system bus connection within the process, so the setting below applies to
    // every user of it.
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    GErrorPtr error{raw};
    if (!bus)
        return bus_error_to_errno(error.get());
    // A lost bus ends the loop through the event code, not through exit() inside GLib.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return 0;
}

int bus_release_name(GDBusConnection* bus, const char* name) {
    GErrorPtr error;
    // Only a failed call counts as an error; the result code inside the bus's reply is not looked
    // at.
    int r = bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "ReleaseName", g_variant_new("(s)", name), error);
    if (r < 0)
        return log_error_errno(r, "Failed to release name %s: %s", name,
                               bus_error_message(error.get(), r).c_str());
    return 0;
}

int bus_request_name_async(GDBusConnection* bus, const char* name) {
    if (g_dbus_connection_is_closed(bus))
        return -ENOTCONN;
    // The name is copied because the reply arrives after this function has returned, when the
    // caller's string may be gone.
    auto request = std::make_unique<NameRequest>(NameRequest{name});
    // With flags 0 the bus queues us for a name that is taken and answers 2, which the reply
    // function treats as a failure. The 0 returned below means only that the request was handed to
    // GLib.
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", name, 0U), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_request_name_reply, request.release());
    return 0;
}
