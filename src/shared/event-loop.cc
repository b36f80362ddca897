// SPDX-License-Identifier: LGPL-2.1-or-later
#include "event-loop.h"

#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <vector>

#include "fd-util.h"
#include "glib-ptr.h"
#include "log.h"
#include "notify.h"

namespace {

// Runs a GLib main loop that ends on a signal or on request, and tells outstanding work to stop at
// that moment. Both ways meet in event_exit(), which records the result, quits the loop and runs
// the guards' stop functions. current_event and pending_work are plain globals without a lock, so
// loop and guards belong on one thread.
Event* current_event = nullptr;
std::vector<EventWorkGuard*> pending_work;

void event_exit(Event& e, int result) {
    // The first reason to end is the one reported.
    if (!e.exiting)
        e.result = result;
    // Set before stop_all(), so that an on_stop asking event_exiting() already gets true.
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
    // The descriptor is non-blocking: a wakeup with nothing to read fails here and the loop runs
    // on.
    if (read(fd, &info, sizeof(info)) != sizeof(info))
        return G_SOURCE_CONTINUE;
    event_exit(*static_cast<Event*>(userdata), 0);
    return G_SOURCE_CONTINUE;
}

gboolean on_watchdog(gpointer) noexcept {
    notify_send("WATCHDOG=1");
    return G_SOURCE_CONTINUE;
}

}  // namespace

Event::Event() : loop{g_main_loop_new(nullptr, FALSE)} {
    sigemptyset(&signal_mask);
    current_event = this;
}

Event::~Event() {
    // Sources go before the members do: the signal source holds a pointer to this Event and polls
    // signal_fd.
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
    // Whole milliseconds, at least 1: 2500 µs gives 2, while 900 µs would give 0 and a timer that
    // is always due.
    event.sources.push_back(g_timeout_add(interval_ms > 0 ? interval_ms : 1, on_watchdog, nullptr));
    notify_send("WATCHDOG=1");
    return 1;
}

int event_add_signal(Event& event, int signal) {
    sigset_t mask = event.signal_mask;
    sigaddset(&mask, signal);
    if (event.signal_fd) {
        // This replaces the descriptor's whole mask, hence the copy that includes the earlier
        // signals; signal_mask changes only on success.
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

bool EventWorkGuard::any_pending() {
    return !pending_work.empty();
}

void EventWorkGuard::stop_all() {
    // A copy, since an on_stop may create or destroy guards and so change pending_work. Pointers
    // are looked up there before use, as a guard may be gone by its turn.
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
