// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-queue.h"

#include <utility>

#include "bus-dispatch.h"
#include "macro.h"

// Lets one call at a time hold the turn: take() passes a call while nothing is parked or waiting
// and stores it otherwise, park() keeps the turn across a wait, and resume() finishes the parked
// call, then runs the stored ones again. running_ marks the message being run, so its handler
// passes take() instead of queueing a second time.
bool BusCallQueue::runs(const BusCall& call) const {
    return running_ && running_ == call.message();
}

bool BusCallQueue::take(BusCall& call) {
    if (runs(call) || (!parked_ && waiting_.empty()))
        return true;
    auto entry = std::make_unique<Entry>();
    entry->call = call.keep();
    entry->work.set_on_stop([e = entry.get()] {
        if (e->call.invocation)
            bus_reply_stopping(std::move(e->call.invocation));
    });
    waiting_.push_back(std::move(entry));
    return false;
}

void BusCallQueue::park(BusCall& call, Step step) {
    // There is one place for a parked call, so a handler parks only after take() gave it the turn.
    assert_se(!parked_);
    auto entry = std::make_unique<Entry>();
    entry->call = call.keep();
    entry->step = std::move(step);
    entry->work.set_on_stop([this] {
        std::unique_ptr<Entry> e = std::move(parked_);
        if (!e->step)
            return bus_reply_stopping(std::move(e->call.invocation));
        bus_call_resume(std::move(e->call),
                        [&e](BusCall& c, BusError& error) { return e->step(c, 0, error); });
    });
    parked_ = std::move(entry);
}

void BusCallQueue::resume(int result) {
    if (!parked_)
        return;  // answered already, by a stop
    run(std::move(parked_), result);
    // A call run here may park in its turn; the loop then ends and the next resume() serves the
    // rest.
    while (!parked_ && !waiting_.empty()) {
        std::unique_ptr<Entry> next = std::move(waiting_.front());
        waiting_.pop_front();
        // Without an invocation, a stop has already refused this call.
        if (next->call.invocation)
            run(std::move(next), 0);
    }
}

void BusCallQueue::run(std::unique_ptr<Entry> entry, int result) {
    running_ = g_dbus_method_invocation_get_message(entry->call.invocation.get());
    if (entry->step)
        bus_call_resume(std::move(entry->call), [&entry, result](BusCall& c, BusError& error) {
            return entry->step(c, result, error);
        });
    else
        bus_call_redispatch(std::move(entry->call));
    running_ = nullptr;
}
