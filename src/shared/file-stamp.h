// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

// What tells a cache that a file or directory is as it was when the cache was filled: a directory's
// times change when an entry is added or removed, a file's when it is written or replaced. The change
// time cannot be set back by a tool that restores modification times, as package managers do.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};

    bool operator==(const FileStamp& other) const;
};

FileStamp file_stamp_of(const struct stat& st);

// Absent (nullopt) is a state like any other: a cache may depend on a file not being there.
using PathStamp = std::optional<FileStamp>;

// 0 with state set, or the negative errno of a stat that failed other than with ENOENT or ENOTDIR.
int path_stamp_get(const std::string& path, PathStamp& state);

// Whether any later change will show in the state: false while its times are so recent (within a
// second, or VELKOR_FILE_SETTLE_USEC) that a change in the same clock tick would leave them as they are.
bool path_stamp_settled(const PathStamp& state);
