// SPDX-License-Identifier: LGPL-2.1-or-later
#include "polkit-agent.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <string_view>

#include "fd-util.h"
#include "glib-ptr.h"

namespace {

// Decides whether a password agent is worth starting, and runs pkttyagent as a child for the
// lifetime of one object. The decision asks the bus first for a current owner of polkit's name and
// then for the names it can start; a failed call counts as a no. The constructor blocks until the
// notification pipe reports, so a method call made afterwards does not race the agent's
// registration. When nothing was started the pid stays 0, and the destructor has nothing to stop.
constexpr const char* PKTTYAGENT = "/usr/bin/pkttyagent";
constexpr const char* POLKIT_NAME = "org.freedesktop.PolicyKit1";
// Where the agent finds the write end of the pipe it closes once it is registered.
constexpr int NOTIFY_FD = 3;

// The bus's answer to one of its own methods, or null.
GVariantPtr bus_driver_call(GDBusConnection* bus, const char* method, GVariant* parameters,
                            const GVariantType* reply_type) {
    // No error is collected: a refused call and a reply of the wrong type both reach the caller as
    // null.
    return GVariantPtr{g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, parameters, reply_type,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
}

}  // namespace

bool polkit_on_bus(GDBusConnection* bus) {
    GVariantPtr owned =
        bus_driver_call(bus, "NameHasOwner", g_variant_new("(s)", POLKIT_NAME), G_VARIANT_TYPE("(b)"));
    // Starts out false, so a failed first call falls through to the list of startable names.
    gboolean has_owner = FALSE;
    if (owned)
        g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner)
        return true;
    GVariantPtr activatable = bus_driver_call(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!activatable)
        return false;
    GVariantPtr names{g_variant_get_child_value(activatable.get(), 0)};
    GVariantIter iter;
    g_variant_iter_init(&iter, names.get());
    // "&s" lends a pointer into names instead of a copy, so it must not outlive names.
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name))
        if (std::string_view{name} == POLKIT_NAME)
            return true;
    return false;
}

bool polkit_agent_useful(GDBusConnection* bus) {
    return geteuid() != 0 && polkit_on_bus(bus);
}

PolkitAgent::PolkitAgent() {
    if (access(PKTTYAGENT, X_OK) < 0)
        return;
    std::array<int, 2> pipe_fds;
    // Close-on-exec keeps both ends from leaking into the child; it gets the write end only
    // through the mapping to NOTIFY_FD.
    if (pipe2(pipe_fds.data(), O_CLOEXEC) < 0)
        return;
    UniqueFd notify_read{pipe_fds[0]};
    UniqueFd notify_write{pipe_fds[1]};

    // The agent reads the password from our terminal, so it keeps our stdin.
    std::string notify_arg = std::to_string(NOTIFY_FD);
    const char* argv[] = {PKTTYAGENT, "--notify-fd", notify_arg.c_str(), "--fallback", nullptr};
    const int source_fds[] = {notify_write.get()};
    const int target_fds[] = {NOTIFY_FD};
    GError* raw = nullptr;
    GPid pid = 0;
    gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN |
                                 G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, -1, -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr, &raw);
    GErrorPtr error{raw};
    if (!spawned)
        return;
    pid_ = pid;
    // End of file arrives only once no write end is open. With our copy still open, the read below
    // would hang if the agent died without registering.
    notify_write.reset();

    // Registered (the pipe closes) or gone (it closes too); either way the call may start.
    char byte;
    while (read(notify_read.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

PolkitAgent::~PolkitAgent() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures that the agent has left the terminal before the caller
    // prints again. Only an interrupted wait is repeated.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}
