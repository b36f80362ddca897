// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file-stamp.h"
#include "glib-ptr.h"

constexpr size_t LONG_LINE_MAX = 1024U * 1024U;

// Every file the daemon reads is refused beyond this size: far beyond any configuration file or
// table, and it keeps a file that keeps growing from filling memory.
constexpr size_t READ_FILE_MAX = 16U * 1024U * 1024U;

// strerror(), but "Not a regular file" for ENXIO: what the readers below answer for a FIFO, device or
// socket, as open() itself does for a socket; and for ESTALE and ENOTRECOVERABLE what the editors
// (here and in env-file.h) mean by them.
const char* file_error_text(int error);

// Reads one line without its terminator into line. Returns the number of bytes consumed (> 0),
// 0 at end of file, -ENOBUFS when a line exceeds limit, -EFBIG once the stream has run past
// READ_FILE_MAX, or the read error.
int read_line_full(FILE* f, size_t limit, std::string& line);

// Opens path for reading (close-on-exec) without ever blocking: -EISDIR for a directory,
// -ENXIO for anything else that is not a regular file, -EFBIG beyond READ_FILE_MAX.
int fopen_regular(const std::string& path, FilePtr& f);

// Reads the whole of a file fopen_regular() accepts, at most READ_FILE_MAX bytes (-EFBIG beyond).
int read_full_file(const std::string& path, std::string& text);

// Creates a new file beside target for a later rename over it: ".#" target ".new", which a file left
// by a writer killed before its rename gives way to.
int fopen_temporary(const std::string& target, FilePtr& f, std::string& temp_path);

// Opens a file for writing that will replace target, with the security label of target's path. Where
// the file system can, it has no name at all until it is moved into place (temp_path stays empty), so
// a crash cannot leave it behind; else, or when anonymous is false, it is a named temporary file from
// fopen_temporary().
int open_replacement(const std::string& target, bool anonymous, FilePtr& f, std::string& temp_path);

// Moves a synced replacement over target and syncs the directory, so that the new file survives a
// power loss once this returns. An anonymous file gets a temporary name first.
int replace_file(const std::string& target, FILE* f, const std::string& temp_path);

// Valid UTF-8 without NUL bytes: the only text a value read from a file may hold.
bool file_text_is_valid(std::string_view s);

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

// A file as an edit read it, and what tells later whether it is still that file.
struct FileSnapshot {
    std::optional<std::string> text;  // std::nullopt: there was no file
    PathStamp stamp;
    // Its times lay more than a clock tick back when it was read, so any later write shows in the stamp.
    bool settled = true;
    // The permission bits only: a set-uid, set-gid or sticky bit is never carried over to a new file.
    mode_t access = 0644;
};

// Reads path as read_full_file() does; a missing file is a snapshot without text.
int file_snapshot_read(const std::string& path, FileSnapshot& snapshot);

// 1 when path is still the file of the snapshot (or still missing), 0 when another writer changed it.
int file_snapshot_is_current(const std::string& path, const FileSnapshot& snapshot);

// Removes target (none there is as good) unless it is no longer the file of the snapshot: -ESTALE.
int remove_file_unchanged(const std::string& target, const FileSnapshot& snapshot);

// Replaces target atomically: replacement file beside it, mode applied, synced, moved over it.
// write_body returns 0 to go on, a positive value to leave target as it is (that value is returned),
// or a negative errno; stream errors are caught by the final sync check. With unchanged_since, target
// must still be that file right before the rename, else it stays as it is and the result is -ESTALE.
template <typename WriteBody>
int write_file_atomic(const std::string& target, mode_t mode, WriteBody&& write_body,
                      const FileSnapshot* unchanged_since = nullptr);

// How often an edit is made again on a file that another writer changed meanwhile.
constexpr unsigned EDIT_TRIES = 4;

// Edits target in place of others: edit(before, after) is given the file as it is and sets after to
// its new text, or to std::nullopt to remove it; it returns 0, a positive value to leave the file as
// it is (that value is returned), or a negative errno. If another writer changes target before the
// rename or unlink, the edit is made again on the new text, EDIT_TRIES times in all, and then fails
// with -ESTALE, leaving the other writer's file. The new file gets mode, or with std::nullopt the
// permission bits of the file it replaces.
template <typename Edit>
int edit_file_atomic(const std::string& target, std::optional<mode_t> mode, Edit&& edit);

// Creates directory and missing parents, each with the label the security policy gives its path.
int mkdir_p_label(const std::string& path, mode_t mode);

int unlink_noerrno(const std::string& path);

template <typename WriteBody>
int write_file_atomic(const std::string& target, mode_t mode, WriteBody&& write_body,
                      const FileSnapshot* unchanged_since) {
    FilePtr f;
    std::string temp_path;
    int r = open_replacement(target, true, f, temp_path);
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
    // The sync takes the longest: another writer's change that came meanwhile must not vanish.
    if (unchanged_since) {
        r = file_snapshot_is_current(target, *unchanged_since);
        if (r <= 0)
            return r < 0 ? r : -ESTALE;
    }
    r = replace_file(target, f.get(), temp_path);
    if (r < 0)
        return r;
    guard.release();
    return 0;
}

template <typename Edit>
int edit_file_atomic(const std::string& target, std::optional<mode_t> mode, Edit&& edit) {
    int r = -ESTALE;
    for (unsigned attempt = 0; attempt < EDIT_TRIES && r == -ESTALE; attempt++) {
        FileSnapshot before;
        r = file_snapshot_read(target, before);
        if (r < 0)
            return r;
        std::optional<std::string> after;
        r = edit(std::as_const(before), after);
        if (r != 0)
            return r;
        if (!after) {
            r = remove_file_unchanged(target, before);
            continue;
        }
        r = write_file_atomic(
            target, mode.value_or(before.access),
            [&after](FILE* f) {
                // A failed write stays on the stream for the sync check.
                if (!after->empty())
                    (void)fwrite(after->data(), 1, after->size(), f);
                return 0;
            },
            &before);
    }
    return r;
}
