// SPDX-License-Identifier: LGPL-2.1-or-later
#include "root.h"

#include <gtest/gtest.h>

#include "test-helpers.h"

// Checks that root_path puts the directory from VELKOR_ROOT in front of a system path and that
// system_path takes it off again. An unset or empty root changes nothing, and trailing slashes are
// dropped, so "/srv/r//" gives no doubled separator.
TEST(Root, PathsMapBothWays) {
    struct Case {
        const char* root;
        const char* system;
        const char* under_root;
    };
    const Case cases[] = {
        {nullptr, "/etc/locale.conf", "/etc/locale.conf"},
        {"", "/etc/locale.conf", "/etc/locale.conf"},
        {"/srv/r", "/etc/locale.conf", "/srv/r/etc/locale.conf"},
        {"/srv/r//", "/etc/X11/xorg.conf.d", "/srv/r/etc/X11/xorg.conf.d"},
    };
    for (const Case& c : cases) {
        ScopedEnv env{"VELKOR_ROOT", c.root};
        SCOPED_TRACE(c.root ? c.root : "(unset)");
        EXPECT_EQ(root_path(c.system), c.under_root);
        EXPECT_EQ(system_path(c.under_root), c.system);
    }
}

TEST(Root, PathsOutsideTheRootStayAsTheyAre) {
    ScopedEnv env{"VELKOR_ROOT", "/srv/r"};
    // /srv/rx shares the root's characters but not its directory.
    for (const char* path : {"/srv/rx/etc/locale.conf", "/srv/r", "/etc/locale.conf", "srv/r/etc"})
        EXPECT_EQ(system_path(path), path);
}
