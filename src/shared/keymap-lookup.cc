// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keymap-lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "fd-util.h"
#include "glib-ptr.h"
#include "root.h"

namespace {

using DirPtr = std::unique_ptr<DIR, Deleter<closedir>>;

// kbd's compressed forms, and Debian console-data's .kmap.
constexpr std::string_view KEYMAP_SUFFIXES[] = {
    ".map", ".map.gz", ".map.bz2", ".map.xz", ".map.zst", ".kmap", ".kmap.gz",
};

// The keymap name a file stands for, or nothing when it is no keymap file.
std::optional<std::string_view> keymap_name_of(std::string_view file) {
    for (std::string_view suffix : KEYMAP_SUFFIXES)
        if (file.size() > suffix.size() && file.ends_with(suffix))
            return file.substr(0, file.size() - suffix.size());
    return std::nullopt;
}

enum class EntryKind { File, Directory, Other };

EntryKind stat_kind(int dir_fd, const char* name, int flags) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, flags) < 0)
        return EntryKind::Other;
    if (S_ISREG(st.st_mode))
        return EntryKind::File;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Directory;
    if (S_ISLNK(st.st_mode) && stat_kind(dir_fd, name, 0) == EntryKind::File)
        return EntryKind::File;
    return EntryKind::Other;
}

// d_type answers without a syscall on the usual file systems. Symlinked files count, symlinked
// directories are not entered: a link loop must not make a lookup endless.
EntryKind entry_kind(int dir_fd, const struct dirent& de) {
    switch (de.d_type) {
        case DT_REG:
            return EntryKind::File;
        case DT_DIR:
            return EntryKind::Directory;
        case DT_LNK:
            return stat_kind(dir_fd, de.d_name, 0) == EntryKind::File ? EntryKind::File : EntryKind::Other;
        case DT_UNKNOWN:
            return stat_kind(dir_fd, de.d_name, AT_SYMLINK_NOFOLLOW);
        default:
            return EntryKind::Other;
    }
}

// Calls on_file(name) for every keymap file at any depth below fd until it returns true. A directory
// that cannot be read is remembered in error and the walk goes on: another may still hold the keymap.
template <typename OnFile>
bool walk_keymap_dir(UniqueFd fd, OnFile& on_file, int& error) {
    DirPtr dir{fdopendir(fd.get())};
    if (!dir) {
        error = error ? error : -errno;
        return false;
    }
    fd.release();  // owned by dir now
    int dir_fd = dirfd(dir.get());

    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(dir.get());
        if (!de) {
            if (errno != 0)
                error = error ? error : -errno;
            return false;
        }
        std::string_view entry{de->d_name};
        if (entry == "." || entry == "..")
            continue;

        EntryKind kind = entry_kind(dir_fd, *de);
        if (kind == EntryKind::File) {
            std::optional<std::string_view> name = keymap_name_of(entry);
            if (name && on_file(*name))
                return true;
        } else if (kind == EntryKind::Directory) {
            UniqueFd sub{openat(dir_fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (!sub) {
                if (errno != ENOENT)  // gone meanwhile
                    error = error ? error : -errno;
                continue;
            }
            if (walk_keymap_dir(std::move(sub), on_file, error))
                return true;
        }
    }
}

// Walks the keymap directories in their order. 1: on_file stopped the walk, 0: walked them all,
// < 0: nothing stopped it but some directory could not be read. A missing directory is no error.
template <typename OnFile>
int walk_keymap_dirs(OnFile&& on_file) {
    int error = 0;
    for (std::string_view dir : KBD_KEYMAP_DIRS) {
        const std::string path = root_path(dir);
        UniqueFd fd{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!fd) {
            if (errno != ENOENT && errno != ENOTDIR)
                error = error ? error : -errno;
            continue;
        }
        if (walk_keymap_dir(std::move(fd), on_file, error))
            return 1;
    }
    return error;
}

}  // namespace

bool keymap_is_valid(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view{"_.+@-"}.find(c) != std::string_view::npos;
    });
}

int keymap_exists(const std::string& name) {
    if (!keymap_is_valid(name))
        return -EINVAL;
    return walk_keymap_dirs([&name](std::string_view found) { return found == name; });
}

int keymap_list(std::vector<std::string>& names) {
    std::vector<std::string> found;
    int r = walk_keymap_dirs([&found](std::string_view name) {
        // What keymap_exists() would refuse is no name a client can set.
        if (keymap_is_valid(name))
            found.emplace_back(name);
        return false;
    });
    if (r < 0)
        return r;
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    names = std::move(found);
    return 0;
}
