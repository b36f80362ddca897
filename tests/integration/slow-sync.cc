// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into the daemon: a data sync that takes as long as the test wants, so that another writer
// can change a file between the daemon's read and its rename. While the file $VELKOR_TEST_SYNC_HOLD
// exists, each fsync() or fdatasync() of a regular file first writes a byte to
// "$VELKOR_TEST_SYNC_HOLD.held" and then waits (10 s at most) for the test to remove the hold.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Opened at load, before the daemon confines itself: it may write nowhere near the test's files later.
int held_fd = -1;

__attribute__((constructor)) void open_held() {
    const char* path = getenv("VELKOR_TEST_SYNC_HOLD");
    if (path)
        held_fd = open((std::string{path} + ".held").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void hold(int fd) {
    const char* path = getenv("VELKOR_TEST_SYNC_HOLD");
    struct stat st;
    if (!path || held_fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || access(path, F_OK) < 0)
        return;
    int saved = errno;
    (void)!write(held_fd, "1", 1);
    for (int i = 0; i < 1000 && access(path, F_OK) == 0; i++)
        usleep(10 * 1000);
    errno = saved;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    hold(fd);
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    hold(fd);
    static auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}
