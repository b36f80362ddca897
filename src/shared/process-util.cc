// SPDX-License-Identifier: LGPL-2.1-or-later
#include "process-util.h"

#include <fcntl.h>
#include <glib-unix.h>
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
#include <utility>
#include <vector>

#include "fd-util.h"
#include "fileio.h"
#include "log.h"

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

    if ((flags & FORK_NEW_PROCESS_GROUP) && setpgid(0, 0) < 0)
        _exit(EXIT_FAILURE);

    if (flags & FORK_CLOSE_ALL_FDS) {
        if (stdin_from_dev_null() < 0)
            _exit(EXIT_FAILURE);
        close_all_fds_except(keep);
    }
}

// How the child ended, as ChildWatch reports it.
int child_result(const std::string& name, int status, int level) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_debug("%s succeeded.", name.c_str());
        return 1;
    }
    if (WIFEXITED(status))
        return log_full_errno(level, EPROTO, "%s failed with exit status %i.", name.c_str(),
                              WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* sig = sigabbrev_np(WTERMSIG(status));
        return log_full_errno(level, EPROTO, "%s terminated by signal SIG%s.", name.c_str(), sig ? sig : "?");
    }
    return log_full_errno(level, EPROTO, "%s failed due to unknown reason.", name.c_str());
}

guint timeout_add_usec(uint64_t usec, GSourceFunc callback, gpointer userdata) {
    uint64_t ms = std::clamp<uint64_t>((usec + 999) / 1000, 1, G_MAXUINT);
    return g_timeout_add(static_cast<guint>(ms), callback, userdata);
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
    // Here too, so that the group exists before anyone signals it; whichever side comes second fails
    // harmlessly (the child may have called exec already).
    if (flags & FORK_NEW_PROCESS_GROUP)
        (void)setpgid(child, child);
    log_debug("Forked off %s as PID %i.", name, static_cast<int>(child));
    pid = child;
    return 1;
}

int ChildWatch::start(const char* name, pid_t pid, int fork_flags, uint64_t limit_usec, uint64_t grace_usec,
                      Done done, std::unique_ptr<ChildWatch>& watch) {
    assert_se(name && pid > 0 && limit_usec > 0);
    int level = fork_flags & FORK_LOG ? LOG_ERR : LOG_DEBUG;
    UniqueFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd) {
        int r = errno;
        // Nobody would end it otherwise.
        (void)kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            ;
        return log_full_errno(level, r, "Failed to watch %s: %m", name);
    }

    auto w = std::make_unique<ChildWatch>(Token{});
    w->name_ = name;
    w->pid_ = pid;
    w->pidfd_ = std::move(pidfd);
    w->level_ = level;
    w->group_ = fork_flags & FORK_NEW_PROCESS_GROUP;
    w->limit_usec_ = limit_usec;
    w->grace_usec_ = grace_usec;
    w->done_ = std::move(done);
    w->exit_source_ = g_unix_fd_add(w->pidfd_.get(), G_IO_IN, on_exit, w.get());
    w->timer_source_ = timeout_add_usec(limit_usec, on_limit, w.get());
    watch = std::move(w);
    return 0;
}

ChildWatch::~ChildWatch() {
    remove_sources();
    if (reaped_ || pid_ <= 0)
        return;
    signal(SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
        ;
}

void ChildWatch::remove_sources() {
    if (exit_source_)
        g_source_remove(std::exchange(exit_source_, 0));
    if (timer_source_)
        g_source_remove(std::exchange(timer_source_, 0));
}

// Only before the child is reaped: until then its pid, and the id of the group it leads, cannot
// belong to anyone else.
void ChildWatch::signal(int sig) const {
    (void)kill(group_ ? -pid_ : pid_, sig);
}

gboolean ChildWatch::on_exit(int, GIOCondition, gpointer userdata) noexcept {
    auto& w = *static_cast<ChildWatch*>(userdata);
    int status = 0;
    pid_t r = waitpid(w.pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
        return G_SOURCE_CONTINUE;
    // What the child left behind in its group after a time-out goes with it.
    if (w.timed_out_)
        w.signal(SIGKILL);
    w.reaped_ = true;
    w.exit_source_ = 0;
    w.remove_sources();

    int result;
    try {
        if (r < 0)
            result = log_full_errno(w.level_, errno, "Failed to wait for %s: %m", w.name_.c_str());
        else if (w.timed_out_)
            result = -ETIME;
        else
            result = child_result(w.name_, status, w.level_);
    } catch (...) {
        result = log_exception();
    }
    // Moved out first: done may destroy the watch.
    Done done = std::move(w.done_);
    try {
        done(result);
    } catch (...) {
        log_exception();
    }
    return G_SOURCE_REMOVE;
}

gboolean ChildWatch::on_limit(gpointer userdata) noexcept {
    auto& w = *static_cast<ChildWatch*>(userdata);
    log_full(w.level_, "%s ran longer than %.7g s, terminating it.", w.name_.c_str(),
             static_cast<double>(w.limit_usec_) / 1e6);
    w.timed_out_ = true;
    w.signal(SIGTERM);
    w.timer_source_ = timeout_add_usec(w.grace_usec_, on_grace, &w);
    return G_SOURCE_REMOVE;
}

gboolean ChildWatch::on_grace(gpointer userdata) noexcept {
    auto& w = *static_cast<ChildWatch*>(userdata);
    log_full(w.level_, "%s did not stop, killing it.", w.name_.c_str());
    w.signal(SIGKILL);
    w.timer_source_ = 0;
    return G_SOURCE_REMOVE;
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
