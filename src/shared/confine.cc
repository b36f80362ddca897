// SPDX-License-Identifier: LGPL-2.1-or-later
#include "confine.h"

#include "config.h"
#include "log.h"

#if HAVE_CONFINE

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fd-util.h"

namespace {

bool kept(std::span<const int> keep, int cap) {
    return std::find(keep.begin(), keep.end(), cap) != keep.end();
}

// The kernel's highest capability; a newer kernel may know more than our headers.
int last_cap() {
    int cap = CAP_LAST_CAP;
    while (prctl(PR_CAPBSET_READ, cap + 1, 0, 0, 0) >= 0)
        cap++;
    return cap;
}

// Rights that newer kernels added, for headers older than the kernel.
constexpr uint64_t FS_REFER = 1ULL << 13;     // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;  // ABI 3

// Everything that changes the file system. Reading and executing are not handled, so they stay open.
uint64_t handled_writes(int abi) {
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        rights |= FS_REFER;
    if (abi >= 3)
        rights |= FS_TRUNCATE;
    return rights;
}

// The rights that a rule for a file, not a directory, may grant.
constexpr uint64_t FILE_RIGHTS = LANDLOCK_ACCESS_FS_WRITE_FILE | FS_TRUNCATE;

}  // namespace

int confine_capabilities(std::span<const int> keep) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return log_error_errno(-errno, "Failed to set no_new_privs: %m");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
        return log_error_errno(-errno, "Failed to clear the ambient capabilities: %m");

    int last = last_cap();
    bool bounding_left = false;
    for (int cap = 0; cap <= last; cap++) {
        if (kept(keep, cap) || prctl(PR_CAPBSET_READ, cap, 0, 0, 0) <= 0)
            continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0) {
            if (errno != EPERM)
                return log_error_errno(-errno, "Failed to drop capability %d from the bounding set: %m", cap);
            bounding_left = true;
        }
    }
    if (bounding_left)
        log_debug("Without CAP_SETPCAP the capability bounding set stays as it is.");

    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) < 0)
        return log_error_errno(-errno, "Failed to read the capability sets: %m");
    for (int cap = 0; cap < 32 * _LINUX_CAPABILITY_U32S_3; cap++) {
        if (kept(keep, cap))
            continue;
        uint32_t bit = 1U << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &header, data) < 0)
        return log_error_errno(-errno, "Failed to drop capabilities: %m");
    return 0;
}

int confine_writes(const std::vector<std::string>& writable) {
    int abi =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
    if (abi < 0) {
        log_debug_errno(-errno, "Landlock is not available, writes stay unrestricted: %m");
        return 0;
    }
    uint64_t handled = handled_writes(abi);
    landlock_ruleset_attr attr = {};
    attr.handled_access_fs = handled;
    UniqueFd ruleset{static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0))};
    if (!ruleset)
        return log_error_errno(-errno, "Failed to create the Landlock ruleset: %m");

    // Kept open for good: a rule holds an inode, and procfs makes a new one for /proc/PID whenever its
    // dentry was evicted and is looked up again; an open descriptor keeps the dentry, and so the inode.
    static std::vector<UniqueFd> pinned;
    for (const std::string& path : writable) {
        UniqueFd fd{open(path.c_str(), O_PATH | O_CLOEXEC)};
        struct stat st;
        if (!fd || fstat(fd.get(), &st) < 0) {
            log_debug_errno(-errno, "Not allowing writes beneath %s: %m", path.c_str());
            continue;
        }
        landlock_path_beneath_attr rule = {};
        rule.allowed_access = S_ISDIR(st.st_mode) ? handled : handled & FILE_RIGHTS;
        rule.parent_fd = fd.get();
        if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) < 0)
            return log_error_errno(-errno, "Failed to allow writes beneath %s: %m", path.c_str());
        pinned.push_back(std::move(fd));
    }
    // Landlock needs no_new_privs (or CAP_SYS_ADMIN); confine_capabilities() has set it already.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return log_error_errno(-errno, "Failed to set no_new_privs: %m");
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) < 0)
        return log_error_errno(-errno, "Failed to restrict writes with Landlock: %m");
    return 1;
}

#else

int confine_capabilities(std::span<const int>) {
    log_debug("Built without self-confinement: capabilities stay as they are.");
    return 0;
}

int confine_writes(const std::vector<std::string>&) {
    log_debug("Built without self-confinement: writes stay unrestricted.");
    return 0;
}

#endif
