// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fd-util.h"
#include "glib-ptr.h"

// The thread's one event loop: a GMainLoop on the default context, plus the signal sources, the
// watchdog and the exit code that callbacks can set.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    GMainLoopPtr loop;
    // One descriptor for all stop signals: every descriptor is polled in every loop iteration.
    UniqueFd signal_fd;
    sigset_t signal_mask;
    std::vector<guint> sources;
    int result = 0;
    bool exiting = false;  // a stop signal or an exit request came; set once, never cleared
};
using EventPtr = std::unique_ptr<Event>;

// Creates the loop; -EBUSY while one exists: event_exit_current() and event_exiting() know only one.
int event_default(EventPtr& event);
// Sends "WATCHDOG=1" at half the period the service manager asked for, from the loop's own timer and
// nowhere else, so that a loop held up is seen as hung; a no-op without a period.
int event_set_watchdog(Event& event, bool on);
// The signal must already be blocked; its arrival ends the loop with success.
int event_add_signal(Event& event, int signal);
// Ends the loop of this thread, if one runs, with this result (0 or a negative errno), and stops
// the pending work at once.
void event_exit_current(int result);
// True once the loop of this thread was asked to end: new work is refused from then on.
bool event_exiting();

// Work that must finish before an idle exit (e.g. a pending authorization query). When the loop is
// asked to end, on_stop runs once (if set), so that the work answers now instead of never.
class EventWorkGuard {
public:
    EventWorkGuard();
    ~EventWorkGuard();
    EventWorkGuard(const EventWorkGuard&) = delete;
    EventWorkGuard& operator=(const EventWorkGuard&) = delete;

    void set_on_stop(std::function<void()> on_stop) { on_stop_ = std::move(on_stop); }
    // Runs on_stop of every guard alive; an on_stop may end other guards' work too.
    static void stop_all();
    static bool any_pending();

private:
    std::function<void()> on_stop_;
};
