// SPDX-License-Identifier: LGPL-2.1-or-later
#include "process-util.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "notify.h"

namespace {

// Everything up to the end of child_setup() runs in the child between fork and exec, where other
// threads of the parent may have left locks taken: system calls only, no allocation, no logging.

void close_fd_range(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) >= 0)
        return;
    // Kernels without close_range(): one by one, up to the highest descriptor we could hold.
    struct rlimit rl {};
    rlim_t end = getrlimit(RLIMIT_NOFILE, &rl) >= 0 ? std::max(rl.rlim_cur, rl.rlim_max) : 65536;
    for (rlim_t fd = first; fd <= last && fd < end; fd++)
        (void)close(static_cast<int>(fd));
}

// keep is sorted.
void close_all_fds_except(const std::vector<int>& keep) {
    unsigned next = 3;
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < next)
            continue;
        close_fd_range(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_fd_range(next, UINT_MAX);
}

int stdin_from_dev_null() {
    int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (fd < 0)
        return -errno;
    if (fd == STDIN_FILENO)
        return 0;
    int r = dup2(fd, STDIN_FILENO) < 0 ? -errno : 0;
    (void)close(fd);
    return r;
}

// Handlers survive fork and ignored signals even survive exec (GDBus ignores SIGPIPE).
void reset_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)sigaction(sig, &sa, nullptr);  // glibc refuses its internal signals, which is fine
}

// Returns only when the child is ready; any failure ends it.
void child_setup(const char* name, const std::vector<int>& keep, int flags, const sigset_t& saved_mask,
                 pid_t parent) {
    if (flags & FORK_RESET_SIGNALS) {
        reset_signal_handlers();
        sigset_t none;
        sigemptyset(&none);
        if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0)
            _exit(EXIT_FAILURE);
    } else if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) < 0)
        _exit(EXIT_FAILURE);

    (void)prctl(PR_SET_NAME, name);

    if (flags & FORK_DEATHSIG) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0)
            _exit(EXIT_FAILURE);
        // The parent may have died before the request took effect; nobody would signal us then.
        if (getppid() != parent)
            _exit(EXIT_FAILURE);
    }

    if (flags & FORK_CLOSE_ALL_FDS) {
        if (stdin_from_dev_null() < 0)
            _exit(EXIT_FAILURE);
        close_all_fds_except(keep);
    }
}

// The loop does not run while we wait, so the service manager's watchdog is fed from here: a child
// that runs longer than the watchdog period must not get us killed. Returns once the child has ended,
// or at once when there is no watchdog or no pidfd to poll (the caller's waitpid() blocks then).
void feed_watchdog_until_exit(pid_t pid) {
    uint64_t interval = watchdog_interval_usec();
    if (interval == 0)
        return;
    UniqueFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd)
        return;
    int timeout_ms = static_cast<int>(std::clamp<uint64_t>(interval / 1000, 1, INT_MAX));
    for (;;) {
        pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
        int n = poll(&p, 1, timeout_ms);
        if (n > 0 || (n < 0 && errno != EINTR))
            return;
        if (n == 0)
            (void)notify_send("WATCHDOG=1");
    }
}

int wait_for_child(const char* name, pid_t pid, int level) {
    feed_watchdog_until_exit(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return log_full_errno(level, errno, "Failed to wait for %s: %m", name);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_debug("%s succeeded.", name);
        return 1;
    }
    if (WIFEXITED(status))
        return log_full_errno(level, EPROTO, "%s failed with exit status %i.", name, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* sig = sigabbrev_np(WTERMSIG(status));
        return log_full_errno(level, EPROTO, "%s terminated by signal SIG%s.", name, sig ? sig : "?");
    }
    return log_full_errno(level, EPROTO, "%s failed due to unknown reason.", name);
}

}  // namespace

int safe_fork_full(const char* name, std::span<const int> keep_fds, int flags, pid_t& pid) {
    assert_se(name);
    int level = flags & FORK_LOG ? LOG_ERR : LOG_DEBUG;

    // Prepared here because the child cannot allocate.
    std::vector<int> keep{keep_fds.begin(), keep_fds.end()};
    std::sort(keep.begin(), keep.end());
    pid_t parent = getpid();

    // No handler of ours may run in the child before it has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    int r = pthread_sigmask(SIG_SETMASK, &all, &saved);
    if (r != 0)
        return log_full_errno(level, r, "Failed to block signals: %m");

    pid_t child = fork();
    if (child < 0) {
        r = errno;
        (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return log_full_errno(level, r, "Failed to fork off %s: %m", name);
    }
    if (child == 0) {
        child_setup(name, keep, flags, saved, parent);
        pid = getpid();
        return 0;
    }

    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    log_debug("Forked off %s as PID %i.", name, static_cast<int>(child));
    pid = child;
    if (!(flags & FORK_WAIT))
        return 1;
    return wait_for_child(name, child, level);
}

int process_comm(pid_t pid, std::string& comm) {
    std::string text;
    int r = read_full_file("/proc/" + std::to_string(pid) + "/comm", text);
    if (r < 0)
        return r;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    comm = std::move(text);
    return 0;
}
