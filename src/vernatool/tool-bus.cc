// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tool-bus.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bus-client.h"
#include "bus-error.h"
#include "locale1-bus.h"
#include "polkit-agent.h"
#include "vernatool.h"

namespace {

// Connects to the system bus, makes one call to the daemon and turns a failure into a printed
// message and an exit status. The call is asynchronous, but the caller still blocks: a loop runs
// the default main context until the reply callback marks a shared record as done, which lets a
// timer print a waiting line meanwhile. Errors are then sorted by name: polkit missing, daemon
// unreachable, and last whatever else went wrong.
std::string system_bus_address() {
    GCharPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)};
    return address ? address.get() : "(none)";
}

// The daemon could not ask polkit: nobody owns polkit's name.
constexpr std::string_view POLKIT_UNREACHABLE = "System.Error.EHOSTDOWN";

// What --json calls the error: the bus's or the daemon's name for it.
std::string error_name(const GError* error) {
    // Errors raised on our side, such as a time-out in GDBus, may carry no remote name and get the
    // general one.
    GCharPtr remote{g_dbus_error_get_remote_error(error)};
    return remote ? remote.get() : BUS_ERROR_FAILED;
}

// The bus answered for the daemon: nobody owns its name and activation found or started nobody.
bool is_unreachable(std::string_view n) {
    return n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           n.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Lives on the stack of locale1_call, which must not return before done is set, or the callback
// would write into a dead frame. After that, either reply or error is set.
struct PendingCall {
    GVariantPtr reply;
    GErrorPtr error;
    bool done = false;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    auto* call = static_cast<PendingCall*>(userdata);
    GError* raw = nullptr;
    call->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    call->error.reset(raw);
    call->done = true;
}

gboolean on_slow_answer(gpointer userdata) noexcept {
    fputs(static_cast<const char*>(userdata), stderr);
    fflush(stderr);
    // Removal destroys the source, and locale1_call reads that as the sign that the line was
    // printed.
    return G_SOURCE_REMOVE;
}

// Where the terminal cannot erase a line, the waiting line is ended instead.
void end_waiting_line() {
    const char* term = getenv("TERM");
    fputs(term && *term && strcmp(term, "dumb") != 0 ? "\r\033[K" : "\n", stderr);
}

}  // namespace

int tool_bus(GObjectPtr<GDBusConnection>& bus, const char* what) {
    int r = bus_default_system(bus);
    if (r == 0)
        return 0;
    tool_fail_as(
        TOOL_ERROR_NO_BUS,
        "%s: no system bus at %s (%s); check that dbus is running, and DBUS_SYSTEM_BUS_ADDRESS if set.", what,
        system_bus_address().c_str(), strerror(-r));
    return EXIT_UNREACHABLE;
}

int locale1_call(const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* reply_type, const char* what, const char* waiting, bool change,
                 GVariantPtr& reply, const char* invalid_args_hint) {
    // Taking the floating reference here frees the parameters even when the bus cannot be reached.
    // The call below then adds a reference of its own.
    GVariantPtr args{parameters ? g_variant_ref_sink(parameters) : nullptr};
    GObjectPtr<GDBusConnection> bus;
    int r = tool_bus(bus, what);
    if (r != 0)
        return r;

    PendingCall call;
    // G_MAXINT means no time-out at all, while -1 picks GDBus's default.
    g_dbus_connection_call(bus.get(), LOCALE1_BUS_NAME, LOCALE1_OBJECT_PATH, interface, method, args.get(),
                           reply_type, G_DBUS_CALL_FLAGS_NONE, change ? G_MAXINT : -1, nullptr, on_reply,
                           &call);
    GSourcePtr timer;
    if (*waiting && isatty(STDERR_FILENO)) {
        timer.reset(g_timeout_source_new(1000));
        g_source_set_callback(timer.get(), on_slow_answer, const_cast<char*>(waiting), nullptr);
        g_source_attach(timer.get(), nullptr);
    }
    // TRUE makes each round sleep until a source is ready, so the loop does not spin.
    while (!call.done)
        g_main_context_iteration(nullptr, TRUE);
    if (timer) {
        // An answer after 3 seconds finds the timer fired and a line to clear. One after 0.2
        // seconds finds it pending, and it must be destroyed because the context holds its own
        // reference.
        if (g_source_is_destroyed(timer.get()))
            end_waiting_line();
        else
            g_source_destroy(timer.get());
    }

    if (call.reply) {
        reply = std::move(call.reply);
        return 0;
    }
    const GError* error = call.error.get();
    std::string message = bus_error_message(error, bus_error_to_errno(error));
    std::string name = error_name(error);
    // The error name alone does not prove that polkit is absent, so the bus is asked as well; if
    // polkit is there, the general message below applies.
    if (name == POLKIT_UNREACHABLE && !polkit_on_bus(bus.get()))
        return tool_fail_as(name.c_str(), "%s: polkit is not running on this bus; run as root.", what);
    if (is_unreachable(name)) {
        tool_fail_as(
            name.c_str(),
            "%s: velkor-vernad is not on the system bus at %s (%s); check that it is installed and that "
            "its service can start.",
            what, system_bus_address().c_str(), message.c_str());
        return EXIT_UNREACHABLE;
    }
    // The daemon's own "Failed to ..." already says what failed.
    if (message.starts_with("Failed "))
        tool_fail_as(name.c_str(), "%s", message.c_str());
    else
        tool_fail_as(name.c_str(), "%s: %s", what, message.c_str());
    if (invalid_args_hint && name == BUS_ERROR_INVALID_ARGS)
        fprintf(stderr, "%s\n", invalid_args_hint);
    return EXIT_FAILURE;
}
