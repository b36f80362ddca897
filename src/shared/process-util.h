// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "fd-util.h"

// Flags of safe_fork_full().
// The child starts with every signal at its default action and none blocked.
constexpr int FORK_RESET_SIGNALS = 1 << 0;
// The child keeps only stdout, stderr and keep_fds; stdin reads /dev/null, so nothing
// the parent holds (bus sockets, the loop's wakeup pipes) leaks into it.
constexpr int FORK_CLOSE_ALL_FDS = 1 << 1;
// Failures are logged at error level instead of debug.
constexpr int FORK_LOG = 1 << 6;
// The child gets SIGTERM when the parent dies.
constexpr int FORK_DEATHSIG = 1 << 10;
// The child leads a process group of its own, so that what it starts can be ended with it.
constexpr int FORK_NEW_PROCESS_GROUP = 1 << 11;

// Forks a child named name (as shown by ps). In the child: returns 0; until it calls exec it may
// only do what is async-signal-safe, because the parent may have other threads. In the parent:
// returns 1 with the child's pid. A failed fork returns its errno.
int safe_fork_full(const char* name, std::span<const int> keep_fds, int flags, pid_t& pid);

// A child of ours, watched from the loop of this thread, which goes on serving meanwhile.
class ChildWatch {
    struct Token {
        explicit Token() = default;
    };

public:
    // done gets 1 when the child exited with status 0, -EPROTO when it failed otherwise, or -ETIME
    // when it ran past limit_usec: then its process group gets SIGTERM, SIGKILL after grace_usec,
    // and done runs once the child has ended. done may destroy the watch.
    using Done = std::function<void(int result)>;

    explicit ChildWatch(Token) {}
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;
    // A child that still runs is killed, with its process group, and reaped.
    ~ChildWatch();

    // fork_flags as given to safe_fork_full(): FORK_LOG sets the level of the failure lines,
    // FORK_NEW_PROCESS_GROUP makes the signals reach the whole group. A child that cannot be watched
    // is killed.
    static int start(const char* name, pid_t pid, int fork_flags, uint64_t limit_usec, uint64_t grace_usec,
                     Done done, std::unique_ptr<ChildWatch>& watch);

private:
    static gboolean on_exit(int fd, GIOCondition, gpointer userdata) noexcept;
    static gboolean on_limit(gpointer userdata) noexcept;
    static gboolean on_grace(gpointer userdata) noexcept;
    void signal(int sig) const;
    void remove_sources();

    std::string name_;
    pid_t pid_ = 0;
    UniqueFd pidfd_;
    int level_ = 0;
    bool group_ = false;
    uint64_t limit_usec_ = 0;
    uint64_t grace_usec_ = 0;
    bool timed_out_ = false;
    bool reaped_ = false;
    guint exit_source_ = 0;
    guint timer_source_ = 0;
    Done done_;
};

// The command name the kernel keeps for pid (/proc/PID/comm, at most 15 bytes), which the process
// may have set itself.
int process_comm(pid_t pid, std::string& comm);
