// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileio.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fd-util.h"
#include "selinux.h"

namespace {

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

struct SplitPath {
    std::string dir;  // "" or ending in "/"
    std::string base;
};

int split_target(const std::string& target, SplitPath& out) {
    if (target.empty() || target.back() == '/')
        return -EINVAL;
    size_t slash = target.rfind('/');
    out.dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    out.base = slash == std::string::npos ? target : target.substr(slash + 1);
    return 0;
}

std::string dir_or_dot(const SplitPath& p) {
    return p.dir.empty() ? "." : p.dir;
}

// One name per target, beside it, shared by both kinds of replacement: a writer killed before its
// rename leaves at most this file, and the next write of the target takes it over, so that no write
// has to look through the directory.
std::string temp_name(const SplitPath& p) {
    return p.dir + ".#" + p.base + ".new";
}

// Gives create() the target's temporary name: create() returns false with errno set when it failed.
// A regular file of that name is what a killed writer left, and gives way once; anything else there
// is never followed or removed.
template <typename Create>
int create_temp_name(const std::string& name, Create&& create) {
    for (int attempt = 0;; attempt++) {
        if (create())
            return 0;
        if (errno != EEXIST || attempt > 0)
            return -errno;
        struct stat st {};
        if (lstat(name.c_str(), &st) < 0) {
            if (errno != ENOENT)
                return -errno;
        } else if (!S_ISREG(st.st_mode)) {
            return -EEXIST;
        } else if (unlink(name.c_str()) < 0 && errno != ENOENT) {
            return -errno;
        }
    }
}

int fsync_directory(const std::string& dir) {
    UniqueFd fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd)
        return -errno;
    if (fsync(fd.get()) < 0)
        return -errno;
    return 0;
}

}  // namespace

const char* file_error_text(int error) {
    error = std::abs(error);
    if (error == ENXIO)
        return "Not a regular file";
    if (error == ESTALE)
        return "The file was changed by another program meanwhile";
    if (error == ENOTRECOVERABLE)
        return "The file's quoting leaves no safe place for the change";
    return strerror(error);
}

int read_line_full(FILE* f, size_t limit, std::string& line) {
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
    // fopen_regular() checked the size; this catches a file that grows while we read it.
    off_t pos = ftello(f);
    if (pos > static_cast<off_t>(READ_FILE_MAX))
        return -EFBIG;
    line = std::move(buf);
    return static_cast<int>(consumed);
}

namespace {

// The checks both readers make, on the descriptor itself so that the file cannot be swapped between
// them; st is kept for its size.
int open_regular(const std::string& path, UniqueFd& fd, struct stat& st) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return -errno;
    if (fstat(fd.get(), &st) < 0)
        return -errno;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    if (!S_ISREG(st.st_mode))
        return -ENXIO;
    if (st.st_size > static_cast<off_t>(READ_FILE_MAX))
        return -EFBIG;
    return 0;
}

}  // namespace

int fopen_regular(const std::string& path, FilePtr& f) {
    UniqueFd fd;
    struct stat st {};
    int r = open_regular(path, fd, st);
    if (r < 0)
        return r;
    FILE* stream = fdopen(fd.get(), "r");
    if (!stream)
        return -errno;
    fd.release();
    f.reset(stream);
    return 0;
}

namespace {

// Straight from the descriptor: stdio would allocate a buffer and stat the file once more.
int read_fd_full(int fd, const struct stat& st, std::string& text) {
    // One byte more than the size, so that a file that did not grow is read in one go.
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t len = 0;
    for (;;) {
        if (len == buf.size()) {
            if (len > READ_FILE_MAX)
                return -EFBIG;
            buf.resize(std::min(2 * len, READ_FILE_MAX + 1));
        }
        ssize_t n = read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    buf.resize(len);
    text = std::move(buf);
    return 0;
}

}  // namespace

int read_full_file(const std::string& path, std::string& text) {
    UniqueFd fd;
    struct stat st {};
    int r = open_regular(path, fd, st);
    if (r < 0)
        return r;
    return read_fd_full(fd.get(), st, text);
}

int file_snapshot_read(const std::string& path, FileSnapshot& snapshot) {
    UniqueFd fd;
    struct stat st {};
    int r = open_regular(path, fd, st);
    if (r == -ENOENT) {
        snapshot = FileSnapshot{};
        return 0;
    }
    if (r < 0)
        return r;
    // Taken before the read: a write while we read shows as a change.
    FileSnapshot s{std::string{}, file_stamp_of(st), false, st.st_mode & 0777};
    s.settled = path_stamp_settled(s.stamp);
    r = read_fd_full(fd.get(), st, *s.text);
    if (r < 0)
        return r;
    snapshot = std::move(s);
    return 0;
}

int file_snapshot_is_current(const std::string& path, const FileSnapshot& snapshot) {
    PathStamp now;
    int r = path_stamp_get(path, now);
    if (r < 0)
        return r;
    if (now != snapshot.stamp)
        return 0;
    if (!snapshot.text || snapshot.settled)
        return 1;
    // A write in the same clock tick as the last one leaves the times alone, and may leave the size.
    std::string text;
    r = read_full_file(path, text);
    if (r == -ENOENT)
        return 0;
    if (r < 0)
        return r;
    return text == *snapshot.text ? 1 : 0;
}

int remove_file_unchanged(const std::string& target, const FileSnapshot& snapshot) {
    int r = file_snapshot_is_current(target, snapshot);
    if (r <= 0)
        return r < 0 ? r : -ESTALE;
    if (snapshot.text && unlink(target.c_str()) < 0 && errno != ENOENT)
        return -errno;
    return 0;
}

bool file_text_is_valid(std::string_view s) {
    // g_utf8_validate_len() also refuses NUL bytes.
    return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

int fopen_temporary(const std::string& target, FilePtr& f, std::string& temp_path) {
    SplitPath p;
    int r = split_target(target, p);
    if (r < 0)
        return r;
    std::string path = temp_name(p);
    UniqueFd fd;
    r = create_temp_name(path, [&] {
        fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return static_cast<bool>(fd);
    });
    if (r < 0)
        return r;
    FILE* stream = fdopen(fd.get(), "w");
    if (!stream) {
        r = -errno;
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

int open_replacement(const std::string& target, bool anonymous, FilePtr& f, std::string& temp_path) {
    SplitPath p;
    int r = split_target(target, p);
    if (r < 0)
        return r;
    // The label of the file's final name: a rename keeps the one it was created with.
    CreateLabelScope label;
    r = label.set(target, S_IFREG);
    if (r < 0)
        return r;
    if (anonymous) {
        UniqueFd fd{open(dir_or_dot(p).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
        if (fd) {
            FILE* stream = fdopen(fd.get(), "w");
            if (!stream)
                return -errno;
            fd.release();
            f.reset(stream);
            temp_path.clear();
            return 0;
        }
        // Only a file system without O_TMPFILE is a reason to fall back to a named file.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -errno;
    }
    return fopen_temporary(target, f, temp_path);
}

int replace_file(const std::string& target, FILE* f, const std::string& temp_path) {
    SplitPath p;
    int r = split_target(target, p);
    if (r < 0)
        return r;
    if (!temp_path.empty()) {
        if (rename(temp_path.c_str(), target.c_str()) < 0)
            return -errno;
        return fsync_directory(dir_or_dot(p));
    }

    // linkat() cannot replace a name, so the file gets the temporary one for the rename. A crash in
    // that window leaves a file that the next write takes over.
    std::string proc_path = "/proc/self/fd/" + std::to_string(fileno(f));
    std::string name = temp_name(p);
    r = create_temp_name(name, [&] {
        // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc serves everyone else.
        return linkat(fileno(f), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) >= 0 ||
               (errno != EEXIST &&
                linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) >= 0);
    });
    if (r < 0)
        return r;
    if (rename(name.c_str(), target.c_str()) < 0) {
        r = -errno;
        (void)unlink_noerrno(name);
        return r;
    }
    return fsync_directory(dir_or_dot(p));
}

TempFileGuard::~TempFileGuard() {
    if (!path_.empty())
        (void)unlink_noerrno(path_);
}

namespace {

int mkdir_label(const std::string& path, mode_t mode) {
    CreateLabelScope label;
    int r = label.set(path, S_IFDIR);
    if (r < 0)
        return r;
    return mkdir(path.c_str(), mode) < 0 ? -errno : 0;
}

}  // namespace

int mkdir_p_label(const std::string& path, mode_t mode) {
    if (path.empty())
        return -EINVAL;
    // The usual case, in one call.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;

    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string prefix = path.substr(0, slash);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        // Skip the root and repeated slashes. Only missing directories are made, so only their labels
        // are looked up.
        if (!prefix.empty() && prefix.back() != '/') {
            if (stat(prefix.c_str(), &st) < 0) {
                if (errno != ENOENT)
                    return -errno;
                int r = mkdir_label(prefix, mode);
                // One made by someone else meanwhile is as good.
                if (r < 0 && !(r == -EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                    return r;
            } else if (!S_ISDIR(st.st_mode))
                return -ENOTDIR;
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
