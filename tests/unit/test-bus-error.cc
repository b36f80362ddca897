// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cerrno>

#include "bus-error.h"
#include "test-helpers.h"

// A failure both logged and answered reads the same in both places, "%m" and "%%" included.
TEST(BusError, LoggedAndAnsweredAlike) {
    struct Case {
        const char* name;  // nullptr: from the errno
        // Either sign is accepted: the rows pass -EACCES and plain EROFS, and the call has to
        // return the negative errno for both.
        int errnum;
        const char* want_name;
        const char* want_message;
    };
    const Case cases[] = {
        {nullptr, -EACCES, BUS_ERROR_ACCESS_DENIED, "Failed to check keymap de (100%): Permission denied"},
        {nullptr, EROFS, "System.Error.EROFS", "Failed to check keymap de (100%): Read-only file system"},
        {BUS_ERROR_FAILED, -EPERM, BUS_ERROR_FAILED,
         "Failed to check keymap de (100%): Operation not permitted"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.want_message);
        BusError error;
        StderrCapture capture;
        // "%m" has to take its text from the errnum argument, as nothing here sets errno: EROFS
        // gives "Read-only file system". "%%" comes out as a single "%" in the log line and in the
        // message alike.
        EXPECT_EQ(bus_error_log_setf(error, t.name, t.errnum, "Failed to check keymap %s (100%%): %m", "de"),
                  -std::abs(t.errnum));
        EXPECT_EQ(capture.finish(), std::string{t.want_message} + "\n");
        EXPECT_EQ(error.name, t.want_name);
        EXPECT_EQ(error.message, t.want_message);
    }
}
