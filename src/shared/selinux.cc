// SPDX-License-Identifier: LGPL-2.1-or-later
#include "selinux.h"

#include "config.h"

#if HAVE_SELINUX

#include <selinux/label.h>
#include <selinux/selinux.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "glib-ptr.h"
#include "log.h"
#include "root.h"

namespace {

std::unique_ptr<selabel_handle, Deleter<selabel_close>> label_handle;

// Under an enforcing policy a file with the wrong label may be unusable to the programs meant to read
// it, so a labelling failure fails the write (and the writer's caller reports it); a permissive policy
// lets them read it anyway.
bool enforcing() {
    return security_getenforce() == 1;
}

}  // namespace

int mac_selinux_init() {
    if (label_handle || is_selinux_enabled() <= 0)
        return 0;

    // For tests only: a file_contexts of their own. Like the policy's, it names system paths, which
    // set() looks up for the files below $VELKOR_ROOT that stand for them.
    const char* contexts = getenv("VELKOR_SELINUX_FILE_CONTEXTS");
    bool own = contexts && *contexts;
    selinux_opt options[] = {{SELABEL_OPT_PATH, contexts}};
    label_handle.reset(selabel_open(SELABEL_CTX_FILE, own ? options : nullptr, own ? 1 : 0));
    if (!label_handle) {
        int r = errno > 0 ? -errno : -EINVAL;
        if (enforcing())
            return log_error_errno(r, "Failed to initialize SELinux labeling handle: %m");
        log_warning_errno(r,
                          "Failed to initialize SELinux labeling handle, creating files without labels: %m");
    }
    return 0;
}

void mac_selinux_finish() {
    label_handle.reset();
}

bool mac_selinux_active() {
    return label_handle != nullptr;
}

int CreateLabelScope::set(const std::string& path, mode_t type) {
    if (!label_handle)
        return 0;

    std::string system = system_path(path);
    char* raw = nullptr;
    if (selabel_lookup_raw(label_handle.get(), &raw, system.c_str(), type) < 0) {
        // The policy names no label for it: the default one is right.
        if (errno == ENOENT)
            return 0;
        int r = -errno;
        if (enforcing())
            return r;
        log_warning_errno(r, "Failed to look up SELinux label of %s, creating it without: %m",
                          system.c_str());
        return 0;
    }
    std::unique_ptr<char, Deleter<freecon>> label{raw};
    if (setfscreatecon_raw(label.get()) < 0) {
        int r = -errno;
        if (enforcing())
            return r;
        log_warning_errno(r, "Failed to set SELinux label %s for %s, creating it without: %m", label.get(),
                          system.c_str());
        return 0;
    }
    set_ = true;
    return 0;
}

CreateLabelScope::~CreateLabelScope() {
    if (!set_)
        return;
    int saved = errno;
    if (setfscreatecon_raw(nullptr) < 0)
        log_warning_errno(errno, "Failed to clear SELinux creation label: %m");
    errno = saved;
}

#else

int mac_selinux_init() {
    return 0;
}

void mac_selinux_finish() {}

bool mac_selinux_active() {
    return false;
}

int CreateLabelScope::set(const std::string&, mode_t) {
    return 0;
}

CreateLabelScope::~CreateLabelScope() = default;

#endif
