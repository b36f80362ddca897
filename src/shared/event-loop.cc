#include "event-loop.h"

#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>
#include <vector>

#include "bus.h"
#include "fd-util.h"
#include "glib-ptr.h"
#include "log.h"
#include "notify.h"

namespace {

Event* current_event = nullptr;
std::vector<EventWorkGuard*> pending_work;

// Written by the GDBus worker thread's filter, read on the loop thread.
std::atomic<int64_t> last_activity_usec{0};

void event_exit(Event& e, int result) {
    // The first reason to end is the one reported.
    if (!e.exiting)
        e.result = result;
    e.exiting = true;
    g_main_loop_quit(e.loop.get());
    // Now, not after the loop: a callback dispatched later in this iteration must find nothing
    // left to carry out.
    try {
        EventWorkGuard::stop_all();
    } catch (const std::bad_alloc&) {
        log_oom();
    }
}

gboolean on_signal(int fd, GIOCondition, gpointer userdata) noexcept {
    signalfd_siginfo info;
    if (read(fd, &info, sizeof(info)) != sizeof(info))
        return G_SOURCE_CONTINUE;
    event_exit(*static_cast<Event*>(userdata), 0);
    return G_SOURCE_CONTINUE;
}

gboolean on_watchdog(gpointer) noexcept {
    notify_send("WATCHDOG=1");
    return G_SOURCE_CONTINUE;
}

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
    if (!pending_work.empty() || idle < static_cast<int64_t>(s.timeout_usec)) {
        uint64_t wait = !pending_work.empty() ? s.timeout_usec : s.timeout_usec - static_cast<uint64_t>(idle);
        idle_arm(s, wait);
        return G_SOURCE_REMOVE;
    }
    s.source = 0;
    s.expired = true;
    g_main_loop_quit(s.event->loop.get());
    return G_SOURCE_REMOVE;
}

int bus_release_name(GDBusConnection* bus, const char* name) {
    GErrorPtr error;
    int r = bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "ReleaseName", g_variant_new("(s)", name), error);
    if (r < 0)
        return log_error_errno(r, "Failed to release name %s: %s", name,
                               bus_error_message(error.get(), r).c_str());
    return 0;
}

}  // namespace

Event::Event() : loop{g_main_loop_new(nullptr, FALSE)} {
    sigemptyset(&signal_mask);
    current_event = this;
}

Event::~Event() {
    for (guint id : sources)
        g_source_remove(id);
    if (current_event == this)
        current_event = nullptr;
}

int event_default(EventPtr& event) {
    if (current_event)
        return -EBUSY;
    event = std::make_unique<Event>();
    return 0;
}

int event_set_watchdog(Event& event, bool on) {
    uint64_t interval = watchdog_interval_usec();
    if (!on || interval == 0)
        return 0;
    guint interval_ms = static_cast<guint>(interval / 1000);
    event.sources.push_back(g_timeout_add(interval_ms > 0 ? interval_ms : 1, on_watchdog, nullptr));
    notify_send("WATCHDOG=1");
    return 1;
}

int event_add_signal(Event& event, int signal) {
    sigset_t mask = event.signal_mask;
    sigaddset(&mask, signal);
    if (event.signal_fd) {
        if (signalfd(event.signal_fd.get(), &mask, 0) < 0)
            return -errno;
        event.signal_mask = mask;
        return 0;
    }
    UniqueFd fd{signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC)};
    if (!fd)
        return -errno;
    event.sources.push_back(g_unix_fd_add(fd.get(), G_IO_IN, on_signal, &event));
    event.signal_fd = std::move(fd);
    event.signal_mask = mask;
    return 0;
}

void event_exit_current(int result) {
    if (current_event)
        event_exit(*current_event, result);
}

bool event_exiting() {
    return current_event && current_event->exiting;
}

EventWorkGuard::EventWorkGuard() {
    pending_work.push_back(this);
}

EventWorkGuard::~EventWorkGuard() {
    std::erase(pending_work, this);
}

void EventWorkGuard::stop_all() {
    std::vector<EventWorkGuard*> guards = pending_work;
    for (EventWorkGuard* g : guards) {
        if (std::find(pending_work.begin(), pending_work.end(), g) == pending_work.end())
            continue;  // ended by an earlier on_stop
        // Moved out first: on_stop may destroy the guard that holds it.
        std::function<void()> on_stop = std::exchange(g->on_stop_, {});
        if (on_stop)
            on_stop();
    }
}

int bus_attach_event(GDBusConnection* bus, Event& event, int priority) {
    (void)event;
    (void)priority;  // GDBus dispatches on the context that was the thread's default when it connected
    if (g_dbus_connection_is_closed(bus))
        return -ENOTCONN;
    last_activity_usec.store(g_get_monotonic_time(), std::memory_order_relaxed);
    g_dbus_connection_add_filter(bus, on_bus_message, nullptr, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), nullptr);
    return 0;
}

int bus_event_loop_with_idle(Event& event, GDBusConnection* bus, const char* name, uint64_t timeout_usec) {
    IdleState idle{&event, timeout_usec};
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
        if (event.exiting || pending_work.empty())
            break;
        g_main_context_iteration(nullptr, TRUE);
    }
    return event.result;
}
