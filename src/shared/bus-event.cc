// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-event.h"

#include <atomic>
#include <cerrno>

#include "bus-client.h"
#include "log.h"

namespace {

// Written by the GDBus worker thread's filter, read on the loop thread.
std::atomic<int64_t> last_activity_usec{0};

GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) noexcept {
    if (incoming)
        last_activity_usec.store(g_get_monotonic_time(), std::memory_order_relaxed);
    return message;
}

// Our own close at teardown is not a loss.
void on_bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError*, gpointer) noexcept {
    if (!remote_peer_vanished)
        return;
    log_error("Connection to the bus was lost.");
    event_exit_current(-ECONNRESET);
}

struct IdleState {
    Event* event;
    uint64_t timeout_usec;
    guint source = 0;
    bool expired = false;
};

gboolean on_idle_timer(gpointer userdata) noexcept;

void idle_arm(IdleState& s, uint64_t delay_usec) {
    s.source = g_timeout_add(static_cast<guint>((delay_usec + 999) / 1000), on_idle_timer, &s);
}

// Fires once per time-out; traffic meanwhile only moves the next check, so an idle daemon
// wakes up for nothing but the watchdog.
gboolean on_idle_timer(gpointer userdata) noexcept {
    auto& s = *static_cast<IdleState*>(userdata);
    int64_t now = g_get_monotonic_time();
    int64_t idle = now - last_activity_usec.load(std::memory_order_relaxed);
    bool busy = EventWorkGuard::any_pending();
    if (busy || idle < static_cast<int64_t>(s.timeout_usec)) {
        uint64_t wait = busy ? s.timeout_usec : s.timeout_usec - static_cast<uint64_t>(idle);
        idle_arm(s, wait);
        return G_SOURCE_REMOVE;
    }
    s.source = 0;
    s.expired = true;
    g_main_loop_quit(s.event->loop.get());
    return G_SOURCE_REMOVE;
}

}  // namespace

// GDBus dispatches on the context that was the thread's default when it connected: that is the loop.
int bus_attach_event(GDBusConnection* bus) {
    if (g_dbus_connection_is_closed(bus))
        return -ENOTCONN;
    last_activity_usec.store(g_get_monotonic_time(), std::memory_order_relaxed);
    g_dbus_connection_add_filter(bus, on_bus_message, nullptr, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), nullptr);
    return 0;
}

int bus_event_loop_with_idle(Event& event, GDBusConnection* bus, const char* name, uint64_t timeout_usec) {
    IdleState idle{&event, timeout_usec};
    if (timeout_usec > 0)
        idle_arm(idle, timeout_usec);
    if (!event.exiting)
        g_main_loop_run(event.loop.get());
    if (idle.source)
        g_source_remove(idle.source);
    if (!idle.expired)
        return event.result;

    int r = bus_release_name(bus, name);
    if (r < 0)
        return r;
    log_debug("Released name %s after the idle time-out.", name);
    // The bus answered ReleaseName after routing everything it had queued for us: serve that too,
    // and wait for the answers those calls are waiting on, unless a stop signal ends the wait.
    while (!event.exiting) {
        while (!event.exiting && g_main_context_iteration(nullptr, FALSE))
            ;
        if (event.exiting || !EventWorkGuard::any_pending())
            break;
        g_main_context_iteration(nullptr, TRUE);
    }
    return event.result;
}
