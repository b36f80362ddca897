// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fd-util.h"
#include "glib-ptr.h"

namespace {

using GStrvPtr = std::unique_ptr<char*, Deleter<g_strfreev>>;

// Exit statuses of a shell that could not find or execute the command.
constexpr int EXIT_NOT_EXECUTABLE = 126;
constexpr int EXIT_NOT_FOUND = 127;

int write_stdout(std::string_view text) {
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        return errno > 0 ? -errno : -EIO;
    return 0;
}

// Found by absolute path: under "sudo -E", or set-user-ID, PATH is still the user's.
constexpr const char* SECURE_PAGER = "/usr/bin/less";

// A pager run with another user's privileges must not let that user run commands from it (less's
// "!", its editor and log file): whoever may run only vernatool through sudo would get a root shell.
// That user may also hand us the environment, so there it can only ask for more safety.
bool pager_must_be_secure() {
    if (getenv("SUDO_UID") || getenv("PKEXEC_UID") || getenv("DOAS_USER") || geteuid() != getuid())
        return true;
    const char* setting = getenv("VERNATOOL_PAGER_SECURE");
    if (!setting || !*setting)
        return false;
    std::string_view s{setting};
    return !(s == "0" || s == "no" || s == "false" || s == "off");
}

// The caller's environment without anything that steers less (LESSOPEN runs a command, LESSKEYIN
// binds keys, LESSSECURE_ALLOW turns features back on), in secure mode.
GStrvPtr secure_pager_environ() {
    GStrvPtr envp{g_get_environ()};
    std::vector<std::string> names;
    for (char** e = envp.get(); *e; e++) {
        std::string_view entry{*e};
        if (entry.starts_with("LESS"))
            names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names)
        envp.reset(g_environ_unsetenv(envp.release(), name.c_str()));
    envp.reset(g_environ_setenv(envp.release(), "LESSSECURE", "1", TRUE));
    envp.reset(g_environ_setenv(envp.release(), "LESSSECURE_ALLOW", "", TRUE));
    return envp;
}

// A running pager, with the write end of its stdin and a read end of our own: what is left in the
// pipe once the pager is gone tells whether it took the text at all, which its exit status cannot
// (a pager may exit 1 after showing everything, "false" shows nothing).
struct Pager {
    pid_t pid = 0;
    UniqueFd input;
    UniqueFd unread;
    UniqueFd exited;  // readable once the pager has exited
};

bool pager_spawn(Pager& pager) {
    bool secure = pager_must_be_secure();
    const char* env = secure ? nullptr : getenv("PAGER");
    std::string_view command = env ? env : "";
    if (env && (command.empty() || command == "cat"))
        return false;
    // $PAGER may carry its own arguments, as the shell would split them.
    const char* shell_argv[] = {"/bin/sh", "-c", env, nullptr};
    const char* less_argv[] = {secure ? SECURE_PAGER : "less", "-FRX", nullptr};
    const char* const* argv = env ? shell_argv : less_argv;
    int flags = G_SPAWN_DO_NOT_REAP_CHILD | (secure ? 0 : G_SPAWN_SEARCH_PATH);
    GStrvPtr envp{secure ? secure_pager_environ() : GStrvPtr{g_get_environ()}};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    UniqueFd read_end{fds[0]};
    UniqueFd write_end{fds[1]};
    // Only our end: the pager's stdin stays blocking.
    if (fcntl(write_end.get(), F_SETFL, O_NONBLOCK) < 0)
        return false;

    GError* raw = nullptr;
    GPid child = 0;
    gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, envp.get(), static_cast<GSpawnFlags>(flags), nullptr, nullptr, read_end.get(), -1, -1,
        nullptr, nullptr, 0, &child, nullptr, nullptr, nullptr, &raw);
    GErrorPtr error{raw};
    if (!spawned)
        return false;
    pager.pid = child;
    pager.input = std::move(write_end);
    pager.unread = std::move(read_end);
    // glibc's own pidfd_open() lacks C linkage in the headers of some releases. Where the kernel has
    // no pidfd, the writes look for the pager's exit now and then instead.
    pager.exited.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    return true;
}

bool pager_has_exited(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// SIGCHLD ignored by whoever started us would reap the pager behind our back, and leave nothing
// to wait for.
class ChildSignalDefault {
public:
    ChildSignalDefault() {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &dfl, &saved_);
    }
    ChildSignalDefault(const ChildSignalDefault&) = delete;
    ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;
    ~ChildSignalDefault() { sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_ = {};
};

// Writes text into the pager until all of it is in or the pager has exited: the pipe never breaks
// while we hold its read end, so a pager that quits early leaves writes waiting on a full pipe.
int feed_pager(const Pager& pager, std::string_view text, size_t& written) {
    written = 0;
    while (written < text.size()) {
        ssize_t n = write(pager.input.get(), text.data() + written, text.size() - written);
        if (n >= 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        if (pager_has_exited(pager.pid))
            return 0;
        struct pollfd fds[] = {{pager.input.get(), POLLOUT, 0}, {pager.exited.get(), POLLIN, 0}};
        if (poll(fds, 2, pager.exited ? -1 : 100) < 0 && errno != EINTR)
            return -errno;
    }
    return 0;
}

}  // namespace

int pager_show(const std::string& text, bool use_pager) {
    if (!use_pager || !isatty(STDOUT_FILENO))
        return write_stdout(text);
    ChildSignalDefault child_signal;
    Pager pager;
    if (!pager_spawn(pager))
        return write_stdout(text);

    size_t written = 0;
    int r = feed_pager(pager, text, written);
    pager.input.reset();
    int status = 0;
    while (waitpid(pager.pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -errno;
    }
    int left = 0;
    if (ioctl(pager.unread.get(), FIONREAD, &left) < 0)
        return -errno;
    if (r < 0)
        return r;
    // A pager that could not run ("sh: nosuchpager: not found") has shown nothing; the list must
    // still arrive. One that took the text has shown it, whatever its exit status.
    bool took_nothing = static_cast<size_t>(left) == written;
    bool not_run = WIFEXITED(status) &&
                   (WEXITSTATUS(status) == EXIT_NOT_EXECUTABLE || WEXITSTATUS(status) == EXIT_NOT_FOUND);
    if (took_nothing || not_run)
        return write_stdout(text);
    return 0;
}
