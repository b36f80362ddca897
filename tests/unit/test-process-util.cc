// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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
    // An exit status carries only eight bits, so there is room for just one more flag, 1 << 7. A
    // status of 36, for example, is 4 + 32: CHECK_MASK and CHECK_CLOSED failed.
    CHECK_KEPT = 1 << 6,
};

// Runs in the forked child of the test process: system calls only.
int check_child(int closed_fd, int kept_fd) {
    int failed = 0;
    // The kernel writes at most 16 bytes here, the final NUL included.
    char name[17] = {};
    if (prctl(PR_GET_NAME, name) < 0 || strcmp(name, "(vk-test)") != 0)
        failed |= CHECK_NAME;
    int deathsig = 0;
    if (prctl(PR_GET_PDEATHSIG, &deathsig) < 0 || deathsig != SIGTERM)
        failed |= CHECK_DEATHSIG;
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the current mask, whatever the
    // first argument says.
    if (sigprocmask(SIG_SETMASK, nullptr, &mask) < 0 || sigismember(&mask, SIGTERM) ||
        sigismember(&mask, SIGINT))
        failed |= CHECK_MASK;
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) < 0 || sa.sa_handler != SIG_DFL)
        failed |= CHECK_HANDLER;
    struct stat in {
    }, null{};
    // st_rdev names the device behind a node and means something only for device files, hence the
    // S_ISCHR test. Equal numbers show that descriptor 0 is /dev/null.
    if (fstat(STDIN_FILENO, &in) < 0 || stat("/dev/null", &null) < 0 || in.st_rdev != null.st_rdev ||
        !S_ISCHR(in.st_mode))
        failed |= CHECK_STDIN;
    // EBADF is the proof that the number is not open; errno is looked at only once fcntl() has
    // failed.
    if (fcntl(closed_fd, F_GETFD) >= 0 || errno != EBADF)
        failed |= CHECK_CLOSED;
    if (fcntl(kept_fd, F_GETFD) < 0)
        failed |= CHECK_KEPT;
    return failed;
}

// A process that has ended and awaits its parent's wait: "State: Z" in its status.
bool is_zombie(pid_t pid) {
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:"))
            return line.find('Z') != std::string::npos;
    return false;
}

}  // namespace

TEST(ProcessUtil, ChildStartsClean) {
    SandboxRoot root;
    // Inheritable on purpose: only the fork may close them.
    UniqueFd closed{open(root.write("closed", "").c_str(), O_RDONLY)};
    UniqueFd kept{open(root.write("kept", "").c_str(), O_RDONLY)};
    ASSERT_TRUE(closed && kept);
    const int keep[] = {kept.get()};

    // The altered signal state and standard input must be in place before the fork, so that the
    // child has something to reset.
    DaemonSignals daemon;
    StdinFromFile input{root.write("input", "")};
    pid_t pid = 0;
    int r = safe_fork_full("(vk-test)", keep, FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG, pid);
    // The child must leave through _exit(): returning would run the rest of the test program a
    // second time, and exit() would flush buffers copied from the parent.
    if (r == 0)
        _exit(check_child(closed.get(), kept.get()));
    ASSERT_EQ(r, 1);
    ASSERT_GT(pid, 0);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of ChildCheck that failed";
}

// The counterpart of the test above: with no flags, the descriptor stays open and the signal mask
// is passed on. SIGTERM blocked with SIGUSR1 unblocked tells the parent's mask from one that
// blocks everything.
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

namespace {

// Runs the loop until the watch has reported; the child runs at most limit_usec + grace_usec.
int watch_until_done(pid_t pid, int flags, uint64_t limit_usec, uint64_t grace_usec) {
    std::optional<int> result;
    std::unique_ptr<ChildWatch> watch;
    int r = ChildWatch::start(
        "(vk-test)", pid, flags, limit_usec, grace_usec, [&result](int k) { result = k; }, watch);
    if (r < 0)
        return r;
    while (!result)
        g_main_context_iteration(nullptr, TRUE);
    return *result;
}

}  // namespace

TEST(ProcessUtil, WatchReportsHowTheChildEnded) {
    enum class Child { Exit0, Exit3, Killed, IgnoresTerm };
    struct WatchCase {
        const char* name;
        Child child;
        int result;
    };
    const WatchCase cases[] = {
        {"exit 0", Child::Exit0, 1},
        {"exit 3", Child::Exit3, -EPROTO},
        {"killed", Child::Killed, -EPROTO},
        // SIGTERM at the limit, SIGKILL after the grace.
        {"past its limit", Child::IgnoresTerm, -ETIME},
    };
    for (const WatchCase& t : cases) {
        SCOPED_TRACE(t.name);
        pid_t pid = 0;
        int flags = FORK_CLOSE_ALL_FDS | FORK_NEW_PROCESS_GROUP;
        int r = safe_fork_full("(vk-test)", {}, flags, pid);
        if (r == 0) {
            switch (t.child) {
                case Child::Exit0:
                    _exit(0);
                case Child::Exit3:
                    _exit(3);
                case Child::Killed:
                    raise(SIGKILL);
                    break;
                case Child::IgnoresTerm:
                    signal(SIGTERM, SIG_IGN);
                    for (;;)
                        pause();
            }
            _exit(1);
        }
        ASSERT_EQ(r, 1);
        uint64_t limit = t.child == Child::IgnoresTerm ? 100'000 : 60'000'000;
        EXPECT_EQ(watch_until_done(pid, flags, limit, 100'000), t.result);
        // Reaped by the watch itself.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    }
}

TEST(ProcessUtil, TimeLimitEndsTheWholeGroup) {
    SandboxRoot root;
    std::string pid_file = root.path("grandchild");
    pid_t pid = 0;
    int flags = FORK_CLOSE_ALL_FDS | FORK_NEW_PROCESS_GROUP;
    int r = safe_fork_full("(vk-test)", {}, flags, pid);
    if (r == 0) {
        // A shell that waits for what it started, as Debian's generator waits for its compiler.
        execl("/bin/sh", "sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", pid_file.c_str(), nullptr);
        _exit(1);
    }
    ASSERT_EQ(r, 1);
    // The limit is counted from the start of the watch: the shell has started its child by then.
    for (int i = 0; i < 3000 && root.read("grandchild").find('\n') == std::string::npos; i++)
        usleep(10'000);
    pid_t grandchild = atoi(root.read("grandchild").c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(watch_until_done(pid, flags, 100'000, 5'000'000), -ETIME);

    // Its parent is gone, so init reaps it; until then it may linger as a zombie.
    for (int i = 0; i < 1000 && kill(grandchild, 0) == 0 && !is_zombie(grandchild); i++)
        usleep(10'000);
    EXPECT_TRUE(kill(grandchild, 0) < 0 || is_zombie(grandchild)) << "the grandchild outlived the time limit";
}

TEST(ProcessUtil, DestroyedWatchKillsTheChild) {
    pid_t pid = 0;
    int r = safe_fork_full("(vk-test)", {}, FORK_CLOSE_ALL_FDS, pid);
    if (r == 0) {
        for (;;)
            pause();
    }
    ASSERT_EQ(r, 1);
    {
        std::unique_ptr<ChildWatch> watch;
        ASSERT_EQ(ChildWatch::start(
                      "(vk-test)", pid, 0, 60'000'000, 1'000'000, [](int) {}, watch),
                  0);
    }
    // Killed and reaped by the destructor.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
