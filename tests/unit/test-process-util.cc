// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "fd-util.h"
#include "process-util.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Bits of the child's exit status, one per broken promise.
enum ChildCheck {
    CHECK_NAME = 1 << 0,
    CHECK_DEATHSIG = 1 << 1,
    CHECK_MASK = 1 << 2,
    CHECK_HANDLER = 1 << 3,
    CHECK_STDIN = 1 << 4,
    CHECK_CLOSED = 1 << 5,
    CHECK_KEPT = 1 << 6,
};

// Runs in the forked child of the test process: system calls only.
int check_child(int closed_fd, int kept_fd) {
    int failed = 0;
    char name[17] = {};
    if (prctl(PR_GET_NAME, name) < 0 || strcmp(name, "(vk-test)") != 0)
        failed |= CHECK_NAME;
    int deathsig = 0;
    if (prctl(PR_GET_PDEATHSIG, &deathsig) < 0 || deathsig != SIGTERM)
        failed |= CHECK_DEATHSIG;
    sigset_t mask;
    if (sigprocmask(SIG_SETMASK, nullptr, &mask) < 0 || sigismember(&mask, SIGTERM) ||
        sigismember(&mask, SIGINT))
        failed |= CHECK_MASK;
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) < 0 || sa.sa_handler != SIG_DFL)
        failed |= CHECK_HANDLER;
    struct stat in {
    }, null{};
    if (fstat(STDIN_FILENO, &in) < 0 || stat("/dev/null", &null) < 0 || in.st_rdev != null.st_rdev ||
        !S_ISCHR(in.st_mode))
        failed |= CHECK_STDIN;
    if (fcntl(closed_fd, F_GETFD) >= 0 || errno != EBADF)
        failed |= CHECK_CLOSED;
    if (fcntl(kept_fd, F_GETFD) < 0)
        failed |= CHECK_KEPT;
    return failed;
}

}  // namespace

TEST(ProcessUtil, ChildStartsClean) {
    SandboxRoot root;
    // Inheritable on purpose: only the fork may close them.
    UniqueFd closed{open(root.write("closed", "").c_str(), O_RDONLY)};
    UniqueFd kept{open(root.write("kept", "").c_str(), O_RDONLY)};
    ASSERT_TRUE(closed && kept);
    const int keep[] = {kept.get()};

    DaemonSignals daemon;
    StdinFromFile input{root.write("input", "")};
    pid_t pid = 0;
    int r = safe_fork_full("(vk-test)", keep, FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG, pid);
    if (r == 0)
        _exit(check_child(closed.get(), kept.get()));
    ASSERT_EQ(r, 1);
    ASSERT_GT(pid, 0);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of ChildCheck that failed";
}

TEST(ProcessUtil, WithoutFlagsTheChildInheritsAll) {
    SandboxRoot root;
    UniqueFd fd{open(root.write("fd", "").c_str(), O_RDONLY)};
    ASSERT_TRUE(fd);

    DaemonSignals daemon;
    pid_t pid = 0;
    int r = safe_fork_full("(vk-test)", {}, 0, pid);
    if (r == 0) {
        sigset_t mask;
        // The parent's own mask, not the all-blocked one the fork runs under.
        bool inherited = fcntl(fd.get(), F_GETFD) >= 0 && sigprocmask(SIG_SETMASK, nullptr, &mask) >= 0 &&
                         sigismember(&mask, SIGTERM) && !sigismember(&mask, SIGUSR1);
        _exit(inherited ? 0 : 1);
    }
    ASSERT_EQ(r, 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessUtil, WaitReportsHowTheChildEnded) {
    struct WaitCase {
        const char* name;
        int exit_status;  // -1: killed by SIGKILL
        int result;
    };
    const WaitCase cases[] = {
        {"exit 0", 0, 1},
        {"exit 3", 3, -EPROTO},
        {"exit 1", 1, -EPROTO},
        {"killed", -1, -EPROTO},
    };
    for (const WaitCase& t : cases) {
        SCOPED_TRACE(t.name);
        pid_t pid = 0;
        int r = safe_fork_full("(vk-test)", {}, FORK_CLOSE_ALL_FDS | FORK_WAIT, pid);
        if (r == 0) {
            if (t.exit_status < 0)
                raise(SIGKILL);
            _exit(t.exit_status);
        }
        EXPECT_EQ(r, t.result);
        EXPECT_GT(pid, 0);
        // Reaped by the fork operation itself.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    }
}

TEST(ProcessUtil, WaitKeepsTheWatchdogFed) {
    SandboxRoot root;
    std::string socket_path = root.path("notify");
    UniqueFd sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    ASSERT_TRUE(sock);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ScopedEnv notify{"NOTIFY_SOCKET", socket_path.c_str()};
    ScopedEnv period{"WATCHDOG_USEC", "100000"};
    ScopedEnv watched_pid{"WATCHDOG_PID", nullptr};

    // Ten watchdog intervals: a wait that sends nothing meanwhile would be killed as hung.
    pid_t pid = 0;
    int r = safe_fork_full("(vk-test)", {}, FORK_WAIT, pid);
    if (r == 0) {
        const timespec run{.tv_sec = 0, .tv_nsec = 500'000'000};
        nanosleep(&run, nullptr);
        _exit(0);
    }
    EXPECT_EQ(r, 1);

    unsigned pings = 0;
    char buffer[64];
    for (ssize_t n; (n = recv(sock.get(), buffer, sizeof buffer, 0)) > 0;) {
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "WATCHDOG=1");
        pings++;
    }
    EXPECT_GE(pings, 3U);
}
