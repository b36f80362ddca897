#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "glib-ptr.h"

// Stamps are microseconds; all bits set means "no time recorded".
constexpr uint64_t USEC_INFINITY = UINT64_MAX;
uint64_t timespec_load(const struct timespec& ts);

constexpr size_t LONG_LINE_MAX = 1024U * 1024U;

// Reads one line without its terminator into line. Returns the number of bytes consumed (> 0),
// 0 at end of file, -ENOBUFS when a line exceeds limit, or the read error.
int read_line_full(FILE* f, size_t limit, int flags, std::string& line);

// Opens path for reading (close-on-exec). Unlike fopen(), refuses a directory with -EISDIR.
int fopen_regular(const std::string& path, FilePtr& f);

// Creates a new file beside target (same directory, hidden random name) for a later rename over it.
int fopen_temporary(const std::string& target, FilePtr& f, std::string& temp_path);

// Flushes, fsyncs and reports any earlier write error on the stream.
int fflush_sync_and_check(FILE* f);

// Unlinks a temporary file on every early return; release() after the rename.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_{std::move(path)} {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard();
    void release() { path_.clear(); }

private:
    std::string path_;
};

// Replaces target atomically: temporary file beside it, mode applied, synced, renamed over it.
// write_body returns 0 to go on, a positive value to leave target as it is (that value is returned),
// or a negative errno; stream errors are caught by the final sync check.
template <typename WriteBody>
int write_file_atomic(const std::string& target, mode_t mode, WriteBody&& write_body);

int copy_access(int from_fd, int to_fd);
// flags: COPY_ALL_XATTRS copies every namespace, otherwise "user." only.
constexpr int COPY_ALL_XATTRS = 0x2000;
int copy_xattr(int from_fd, int to_fd, int flags);

// Creates directory and missing parents.
int mkdir_p_label(const std::string& path, mode_t mode);

int unlink_noerrno(const std::string& path);

template <typename WriteBody>
int write_file_atomic(const std::string& target, mode_t mode, WriteBody&& write_body) {
    FilePtr f;
    std::string temp_path;
    int r = fopen_temporary(target, f, temp_path);
    if (r < 0)
        return r;
    TempFileGuard guard{temp_path};
    // A file that readers cannot open would be worse than the old one.
    if (fchmod(fileno(f.get()), mode) < 0)
        return -errno;
    r = write_body(f.get());
    if (r != 0)
        return r;
    r = fflush_sync_and_check(f.get());
    if (r < 0)
        return r;
    if (rename(temp_path.c_str(), target.c_str()) < 0)
        return -errno;
    guard.release();
    return 0;
}
