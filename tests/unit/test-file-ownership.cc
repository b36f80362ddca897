// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "locale-data.h"
#include "locale-gen.h"
#include "sandbox.h"
#include "vconsole-data.h"
#include "x11-data.h"

namespace {

// An access ACL granting uid read and write, in the kernel's xattr form (what setfacl would set).
bool set_acl_for(const std::string& path, uint32_t uid) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct Acl {
        uint32_t version = 2;
        Entry entries[5];
    } acl{.entries = {{0x01, 6, UINT32_MAX},
                      {0x02, 6, uid},
                      {0x04, 4, UINT32_MAX},
                      {0x10, 6, UINT32_MAX},
                      {0x20, 0, UINT32_MAX}}};
    return setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

struct FileCase {
    const char* file;
    const char* before;
    std::function<int(Context&)> write;
    mode_t mode_after;  // of a file that was 04750 before
};

const FileCase file_cases[] = {
    {"etc/locale.conf", "LANG=C.UTF-8\n",
     [](Context& c) {
         LocaleValues values;
         values[VARIABLE_LANG] = "de_DE.UTF-8";
         std::optional<std::vector<std::string>> written;
         return locale_write_data(c, values, written);
     },
     0644},
    {"etc/vconsole.conf", "KEYMAP=us\n",
     [](Context& c) {
         c.vc_keymap = "de";
         return vconsole_write_data(c);
     },
     0644},
    {"etc/X11/xorg.conf.d/00-keyboard.conf", "",
     [](Context& c) {
         c.x11_layout = "de";
         return x11_write_data(c);
     },
     0644},
    // The one file that keeps its mode, but only the permission bits of it.
    {"etc/locale.gen", "# de_DE.UTF-8 UTF-8\n",
     [](Context&) { return locale_gen_enable_entry("de_DE.UTF-8"); }, 0750},
};

}  // namespace

// A file someone else made, set-uid, with an ACL and attributes: what we write in its place is a new
// file of ours, which must not turn it into a root-owned set-uid file or keep anyone's grants.
TEST(FileOwnership, EveryRewrittenFileIsANewFileOfOurs) {
    for (const FileCase& t : file_cases) {
        SCOPED_TRACE(t.file);
        SandboxRoot root;
        std::string path = root.write(t.file, t.before);
        bool chowned = geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
        (void)set_acl_for(path, 65533);
        (void)setxattr(path.c_str(), "user.velkor", "u", 1, 0);
        (void)setxattr(path.c_str(), "trusted.velkor", "t", 1, 0);
        // After the ACL, whose mask the group bits are.
        ASSERT_EQ(chmod(path.c_str(), 04750), 0);

        Context c;
        ASSERT_EQ(t.write(c), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, t.mode_after);
        if (chowned) {
            EXPECT_EQ(st.st_uid, 0U);
            EXPECT_EQ(st.st_gid, 0U);
        }
        // The ACL is an attribute too (system.posix_acl_access).
        EXPECT_EQ(listxattr(path.c_str(), nullptr, 0), 0);
    }
}
