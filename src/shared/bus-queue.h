// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "bus-call.h"
#include "event-loop.h"

// Authorized calls that change one subject take turns: while one waits on something outside the
// bus (a child, the service manager), the others wait behind it in arrival order, and each then runs
// again from the top, against the settings the one before it left. Reads never wait here.
class BusCallQueue {
public:
    // A later step of a parked call; result is what resume() was given (0 when the service stops).
    using Step = std::function<int(BusCall& call, int result, BusError& error)>;

    BusCallQueue() = default;
    BusCallQueue(const BusCallQueue&) = delete;
    BusCallQueue& operator=(const BusCallQueue&) = delete;

    // Whether the queue is running call again now: it was authorized before it waited.
    bool runs(const BusCall& call) const;
    // For an authorized call: true when it may go on now; false when it waits its turn (the handler
    // returns 1 to leave it pending).
    bool take(BusCall& call);
    // Leaves the call that has the turn pending, keeping the turn, until resume() runs step, or
    // without one runs the handler again from the top. When the service stops meanwhile, step runs at
    // once (the call has begun changing things and finishes); a call without one is refused.
    void park(BusCall& call, Step step = {});
    // The parked call goes on; once it is answered, the calls waiting behind it run in turn.
    void resume(int result = 0);

private:
    struct Entry {
        PendingCall call;
        Step step;
        EventWorkGuard work;  // the idle exit waits for it
    };
    void run(std::unique_ptr<Entry> entry, int result);

    std::unique_ptr<Entry> parked_;
    std::deque<std::unique_ptr<Entry>> waiting_;
    GDBusMessage* running_ = nullptr;
};
