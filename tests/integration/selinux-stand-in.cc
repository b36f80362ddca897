// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded before libselinux: the calls that would reach the kernel's SELinux, answered as a system
// with SELinux would, and each creation of a file or directory, with the creation label it would get.
// Every event is a line in $VELKOR_TEST_SELINUX_LOG:
//   fscreate LABEL|-             setfscreatecon[_raw]()
//   create KIND PATH LABEL|- E   KIND is open (with O_CREAT), tmpfile (open() with O_TMPFILE, PATH is
//                                the directory), mkostemp or mkdir; E is 0 or the errno of the failure
// $VELKOR_TEST_SELINUX_ENFORCING=1 makes the policy an enforcing one; $VELKOR_TEST_SELINUX_REFUSE=1
// makes the kernel refuse every label (EINVAL, as for one it does not know).

// open() is defined under its own name here, so the headers must not rename it to open64().
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Plain storage, set before any constructor runs: the sanitizers' start-up opens files before ours.
char creation_label[256] = "-";

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);

// Opened once, at load: the daemon may confine its writes to its own directories soon after.
int log_fd = -1;

__attribute__((constructor)) void open_log() {
    const char* path = getenv("VELKOR_TEST_SELINUX_LOG");
    if (path)
        log_fd = next<OpenFn>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void log_line(const std::string& line) {
    if (log_fd < 0)
        return;
    std::string text = line + "\n";
    (void)!write(log_fd, text.data(), text.size());
}

int log_create(const char* kind, const char* path, int result) {
    int error = result < 0 ? errno : 0;
    log_line(std::string{"create "} + kind + " " + path + " " + creation_label + " " + std::to_string(error));
    errno = error;
    return result;
}

int set_label(const char* label) {
    const char* refuse = getenv("VELKOR_TEST_SELINUX_REFUSE");
    if (label && refuse && strcmp(refuse, "1") == 0) {
        errno = EINVAL;
        return -1;
    }
    snprintf(creation_label, sizeof creation_label, "%s", label && *label ? label : "-");
    int saved = errno;
    log_line(std::string{"fscreate "} + creation_label);
    errno = saved;
    return 0;
}

int open_and_log(const char* path, int flags, va_list ap) {
    bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    mode_t mode = creates ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    static OpenFn real_open = next<OpenFn>("open");
    int fd = real_open(path, flags, mode);
    if (!creates)
        return fd;
    return log_create((flags & O_TMPFILE) == O_TMPFILE ? "tmpfile" : "open", path, fd);
}

int create_temporary(const char* name, char* path, int flags) {
    int fd = next<int (*)(char*, int)>(name)(path, flags);
    return log_create("mkostemp", path, fd);
}

}  // namespace

extern "C" {

int is_selinux_enabled() {
    return 1;
}

int security_getenforce() {
    const char* v = getenv("VELKOR_TEST_SELINUX_ENFORCING");
    return v && strcmp(v, "1") == 0 ? 1 : 0;
}

int setfscreatecon(const char* label) {
    return set_label(label);
}

int setfscreatecon_raw(const char* label) {
    return set_label(label);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_and_log(path, flags, ap);
    va_end(ap);
    return fd;
}

// The same call on a 64-bit system, where the daemon's headers name it open64.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int mkostemp(char* path, int flags) {
    return create_temporary("mkostemp", path, flags);
}

int mkostemp64(char* path, int flags) {
    return create_temporary("mkostemp64", path, flags);
}

int mkdir(const char* path, mode_t mode) {
    int r = next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
    return log_create("mkdir", path, r);
}

}  // extern "C"
