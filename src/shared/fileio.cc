#include "fileio.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fd-util.h"

namespace {

constexpr uint64_t USEC_PER_SEC = 1000000U;
constexpr uint64_t NSEC_PER_USEC = 1000U;

// Holds the stream lock so getc_unlocked() is safe for the whole line.
class StreamLock {
public:
    explicit StreamLock(FILE* f) : f_{f} { flockfile(f_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    ~StreamLock() { funlockfile(f_); }

private:
    FILE* f_;
};

int errno_or_eio() {
    return errno > 0 ? -errno : -EIO;
}

bool is_unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Names and values may change between the size query and the read; ERANGE means "ask again".
int list_xattrs(int fd, std::vector<char>& names) {
    for (;;) {
        ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0)
            return -errno;
        names.resize(static_cast<size_t>(n));
        if (n == 0)
            return 0;
        n = flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE)
            return -errno;
    }
}

int get_xattr(int fd, const char* name, std::vector<char>& value) {
    for (;;) {
        ssize_t n = fgetxattr(fd, name, nullptr, 0);
        if (n < 0)
            return -errno;
        value.resize(static_cast<size_t>(n));
        if (n == 0)
            return 0;
        n = fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE)
            return -errno;
    }
}

}  // namespace

uint64_t timespec_load(const struct timespec& ts) {
    if (ts.tv_sec < 0 || ts.tv_nsec < 0)
        return USEC_INFINITY;
    uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
    uint64_t usec = static_cast<uint64_t>(ts.tv_nsec) / NSEC_PER_USEC;
    if (sec > (USEC_INFINITY - 1 - usec) / USEC_PER_SEC)
        return USEC_INFINITY;
    return sec * USEC_PER_SEC + usec;
}

int read_line_full(FILE* f, size_t limit, [[maybe_unused]] int flags, std::string& line) {
    // The count of consumed bytes must fit the int result.
    if (limit > static_cast<size_t>(INT_MAX) - 2)
        limit = static_cast<size_t>(INT_MAX) - 2;

    std::string buf;
    size_t consumed = 0;
    bool newline = false;
    {
        StreamLock lock{f};
        for (;;) {
            errno = 0;
            int c = getc_unlocked(f);
            if (c == EOF) {
                if (ferror_unlocked(f))
                    return errno_or_eio();
                break;
            }
            consumed++;
            if (c == '\n') {
                newline = true;
                break;
            }
            // One byte of slack: a "\r" at the limit may still turn out to be part of "\r\n".
            if (buf.size() > limit)
                return -ENOBUFS;
            buf += static_cast<char>(c);
        }
    }
    if (newline && !buf.empty() && buf.back() == '\r')
        buf.pop_back();
    if (buf.size() > limit)
        return -ENOBUFS;
    line = std::move(buf);
    return static_cast<int>(consumed);
}

int fopen_regular(const std::string& path, FilePtr& f) {
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd)
        return -errno;
    struct stat st {};
    if (fstat(fd.get(), &st) < 0)
        return -errno;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    FILE* stream = fdopen(fd.get(), "r");
    if (!stream)
        return -errno;
    fd.release();
    f.reset(stream);
    return 0;
}

int fopen_temporary(const std::string& target, FilePtr& f, std::string& temp_path) {
    if (target.empty() || target.back() == '/')
        return -EINVAL;
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string path = dir + ".#" + base + "XXXXXX";

    UniqueFd fd{mkostemp(path.data(), O_CLOEXEC)};
    if (!fd)
        return -errno;
    FILE* stream = fdopen(fd.get(), "w");
    if (!stream) {
        int r = -errno;
        (void)unlink_noerrno(path);
        return r;
    }
    fd.release();
    f.reset(stream);
    temp_path = std::move(path);
    return 0;
}

int fflush_sync_and_check(FILE* f) {
    errno = 0;
    if (fflush(f) != 0)
        return errno_or_eio();
    // An earlier failed write leaves only the error flag behind; its errno is long gone.
    if (ferror(f))
        return -EIO;
    if (fsync(fileno(f)) < 0)
        return -errno;
    return 0;
}

TempFileGuard::~TempFileGuard() {
    if (!path_.empty())
        (void)unlink_noerrno(path_);
}

int copy_access(int from_fd, int to_fd) {
    struct stat st {};
    if (fstat(from_fd, &st) < 0)
        return -errno;
    if (fchmod(to_fd, st.st_mode & 07777) < 0)
        return -errno;
    return 0;
}

int copy_xattr(int from_fd, int to_fd, int flags) {
    std::vector<char> names;
    int r = list_xattrs(from_fd, names);
    if (r < 0)
        return is_unsupported(-r) ? 0 : r;

    // Copy what can be copied; report the first failure at the end.
    int ret = 0;
    std::vector<char> value;
    for (size_t i = 0; i < names.size();) {
        std::string_view name{names.data() + i};
        i += name.size() + 1;
        if (name.empty() || (!(flags & COPY_ALL_XATTRS) && !name.starts_with("user.")))
            continue;

        r = get_xattr(from_fd, name.data(), value);
        if (r == -ENODATA)
            continue;  // removed since it was listed
        if (r < 0) {
            if (ret == 0)
                ret = r;
            continue;
        }
        if (fsetxattr(to_fd, name.data(), value.data(), value.size(), 0) < 0) {
            // A target file system without that namespace simply does not keep it.
            if (is_unsupported(errno))
                continue;
            if (ret == 0)
                ret = -errno;
        }
    }
    return ret;
}

// No SELinux on this system, so there is no label to apply.
int mkdir_p_label(const std::string& path, mode_t mode) {
    if (path.empty())
        return -EINVAL;

    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string prefix = path.substr(0, slash);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        // Skip the root and repeated slashes.
        if (!prefix.empty() && prefix.back() != '/') {
            if (mkdir(prefix.c_str(), mode) < 0) {
                if (errno != EEXIST)
                    return -errno;
                struct stat st {};
                if (stat(prefix.c_str(), &st) < 0)
                    return -errno;
                if (!S_ISDIR(st.st_mode))
                    return -ENOTDIR;
            }
        }
        if (slash == std::string::npos)
            return 0;
    }
}

int unlink_noerrno(const std::string& path) {
    int saved = errno;
    int r = unlink(path.c_str()) < 0 ? -errno : 0;
    errno = saved;
    return r;
}
