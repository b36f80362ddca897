// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/types.h>

#include <string>

// Security labels for the files the daemon creates. Only where the running system has SELinux does
// anything happen; elsewhere, and in a build without libselinux, files get the label their directory
// gives them and no call of this costs a system call.

// Opens the policy's file labelling once. A failure stops the daemon only under an enforcing policy;
// a permissive one gets a warning and files without their own labels.
int mac_selinux_init();
void mac_selinux_finish();

// Whether files get labels; setting one writes this thread's entry under /proc/self.
bool mac_selinux_active();

// The label the policy gives path (a file of type S_IFREG or S_IFDIR, possibly under $VELKOR_ROOT)
// for what this thread creates while the scope lives; the destructor restores the default. A path
// the policy names no label for gets the default label.
class CreateLabelScope {
public:
    CreateLabelScope() = default;
    CreateLabelScope(const CreateLabelScope&) = delete;
    CreateLabelScope& operator=(const CreateLabelScope&) = delete;
    ~CreateLabelScope();

    int set(const std::string& path, mode_t type);

private:
    bool set_ = false;
};
