// SPDX-License-Identifier: LGPL-2.1-or-later
#include "file-stamp.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "env-util.h"

namespace {

// Far above the granularity of any file system's timestamps and of the kernel's coarse clock.
constexpr long long SETTLE_USEC = 1000LL * 1000;
constexpr long long SETTLE_USEC_MAX = 3600LL * 1000 * 1000;

// For testing only: VELKOR_FILE_SETTLE_USEC, from 0 (a file counts as settled at once, so a test sees a
// cache used without waiting) to an hour (none settles during a test). Read at each call, so that a
// test can change it.
long long settle_usec() {
    return static_cast<long long>(
        env_usec("VELKOR_FILE_SETTLE_USEC", "settle time", 0, SETTLE_USEC_MAX, SETTLE_USEC));
}

long long nsec(const struct timespec& ts) {
    return static_cast<long long>(ts.tv_sec) * 1000 * 1000 * 1000 + ts.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && nsec(mtime) == nsec(other.mtime) &&
           nsec(ctime) == nsec(other.ctime);
}

FileStamp file_stamp_of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

int path_stamp_get(const std::string& path, PathStamp& state) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return -errno;
        state.reset();
        return 0;
    }
    state = file_stamp_of(st);
    return 0;
}

bool path_stamp_settled(const PathStamp& state) {
    if (!state)
        return true;  // what is created later gets a time of its own
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long newest = std::max(nsec(state->mtime), nsec(state->ctime));
    return nsec(now) - newest > settle_usec() * 1000;
}
