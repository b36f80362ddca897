#include "pager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fd-util.h"
#include "glib-ptr.h"

namespace {

using GStrvPtr = std::unique_ptr<char*, Deleter<g_strfreev>>;

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int write_stdout(std::string_view text) {
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        return errno > 0 ? -errno : -EIO;
    return 0;
}

// A pager run with another user's privileges must not let that user run commands from it (less's
// "!", its editor and log file): whoever may run only vernatool through sudo would get a root shell.
bool pager_must_be_secure() {
    const char* setting = getenv("VERNATOOL_PAGER_SECURE");
    if (setting && *setting) {
        std::string_view s{setting};
        return !(s == "0" || s == "no" || s == "false" || s == "off");
    }
    return getenv("SUDO_UID") || getenv("PKEXEC_UID") || geteuid() != getuid();
}

// The pager's pid and the write end of its stdin, or false when none could be started.
bool pager_spawn(pid_t& pid, UniqueFd& input) {
    bool secure = pager_must_be_secure();
    const char* env = secure ? nullptr : getenv("PAGER");
    std::string_view pager = env ? env : "";
    if (env && (pager.empty() || pager == "cat"))
        return false;
    // $PAGER may carry its own arguments, as the shell would split them.
    const char* shell_argv[] = {"/bin/sh", "-c", env, nullptr};
    const char* less_argv[] = {"less", "-FRX", nullptr};
    const char* const* argv = env ? shell_argv : less_argv;
    GStrvPtr envp{g_get_environ()};
    if (secure)
        envp.reset(g_environ_setenv(envp.release(), "LESSSECURE", "1", TRUE));

    GError* raw = nullptr;
    GPid child = 0;
    int stdin_pipe = -1;
    gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, envp.get(), static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
        nullptr, nullptr, -1, -1, -1, nullptr, nullptr, 0, &child, &stdin_pipe, nullptr, nullptr, &raw);
    GErrorPtr error{raw};
    if (!spawned)
        return false;
    pid = child;
    input.reset(stdin_pipe);
    return true;
}

}  // namespace

int pager_show(const std::string& text, bool use_pager) {
    pid_t pid = 0;
    UniqueFd input;
    if (!use_pager || !isatty(STDOUT_FILENO) || !pager_spawn(pid, input))
        return write_stdout(text);

    // Quitting the pager before the end is not an error of ours.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved = {};
    sigaction(SIGPIPE, &ignore, &saved);
    int r = write_all(input.get(), text);
    input.reset();
    sigaction(SIGPIPE, &saved, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A pager that could not run ("sh: nosuchpager: not found") or failed has shown nothing we can
    // count on; the list must still arrive.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return write_stdout(text);
    return r == -EPIPE ? 0 : r;
}
