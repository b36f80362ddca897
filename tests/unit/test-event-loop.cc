// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "event-loop.h"
#include "fd-util.h"
#include "process-util.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// The service manager's end of NOTIFY_SOCKET.
class NotifyReceiver {
public:
    explicit NotifyReceiver(const std::string& path)
        : sock_{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)} {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!sock_ || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("notify socket");
        memcpy(address.sun_path, path.c_str(), path.size());
        if (bind(sock_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
            throw std::runtime_error("bind notify socket");
    }

    // Watchdog pings received since the last call.
    unsigned pings() {
        unsigned n = 0;
        char buffer[64];
        for (ssize_t k; (k = recv(sock_.get(), buffer, sizeof buffer, 0)) > 0;)
            n += std::string(buffer, static_cast<size_t>(k)) == "WATCHDOG=1";
        return n;
    }

private:
    UniqueFd sock_;
};

}  // namespace

// A service manager watches the loop: a loop held up by a callback, or by a wait inside one, must look
// hung to it, so nothing but the loop's own timer may send the ping.
TEST(EventLoop, WatchdogIsSentOnlyByTheLoop) {
    SandboxRoot root;
    NotifyReceiver manager{root.path("notify")};
    ScopedEnv notify{"NOTIFY_SOCKET", root.path("notify").c_str()};
    ScopedEnv period{"WATCHDOG_USEC", "100000"};
    ScopedEnv watched_pid{"WATCHDOG_PID", nullptr};

    EventPtr event;
    ASSERT_EQ(event_default(event), 0);
    ASSERT_EQ(event_set_watchdog(*event, true), 1);
    EXPECT_EQ(manager.pings(), 1U) << "one at once";

    // Ten periods in a callback: a wait for a child, then a plain sleep.
    struct Blocked {
        NotifyReceiver& manager;
        bool ran = false;
        unsigned pings = 0;
    } blocked{manager};
    g_idle_add(
        [](gpointer userdata) -> gboolean {
            auto& b = *static_cast<Blocked*>(userdata);
            pid_t pid = 0;
            if (safe_fork_full("(vk-test)", {}, 0, pid) == 0) {
                usleep(500'000);
                _exit(0);
            }
            waitpid(pid, nullptr, 0);
            usleep(500'000);
            b.pings = b.manager.pings();
            b.ran = true;
            return G_SOURCE_REMOVE;
        },
        &blocked);
    while (!blocked.ran)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(blocked.pings, 0U) << "sent while the loop was held up";

    // Once the loop runs again, so does its timer.
    unsigned pings = 0;
    for (int i = 0; i < 1000 && pings == 0; i++) {
        g_main_context_iteration(nullptr, TRUE);
        pings += manager.pings();
    }
    EXPECT_GT(pings, 0U);
}
