// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

// Flags of safe_fork_full().
// The child starts with every signal at its default action and none blocked.
constexpr int FORK_RESET_SIGNALS = 1 << 0;
// The child keeps only stdout, stderr and keep_fds; stdin reads /dev/null, so nothing
// the parent holds (bus sockets, the loop's wakeup pipes) leaks into it.
constexpr int FORK_CLOSE_ALL_FDS = 1 << 1;
// Failures are logged at error level instead of debug.
constexpr int FORK_LOG = 1 << 6;
// The parent returns only once the child has ended, and reports its failure; it keeps the service
// manager's watchdog fed meanwhile.
constexpr int FORK_WAIT = 1 << 7;
// The child gets SIGTERM when the parent dies.
constexpr int FORK_DEATHSIG = 1 << 10;

// Forks a child named name (as shown by ps). In the child: returns 0; until it calls exec it may
// only do what is async-signal-safe, because the parent may have other threads. In the parent:
// returns 1 with the child's pid; with FORK_WAIT only after the child exited with status 0, and
// -EPROTO when it exited otherwise or was killed. A failed fork or wait returns its errno.
int safe_fork_full(const char* name, std::span<const int> keep_fds, int flags, pid_t& pid);

// The command name the kernel keeps for pid (/proc/PID/comm, at most 15 bytes), which the process
// may have set itself.
int process_comm(pid_t pid, std::string& comm);
