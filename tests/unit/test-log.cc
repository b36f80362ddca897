// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "log.h"
#include "test-helpers.h"

namespace {

// Runs the logging calls with stderr captured and compares the whole text written as well as the
// returned value. The tests that log create StderrCapture first and take the text with finish().
// The errno variants return the negated error even when the level filter drops the message, so a
// caller can log and return in one statement; the plain variants return 0.
TEST(Log, PercentMDescribesThePassedError) {
    StderrCapture capture;
    // Differs from the error passed below, so a %m that read the global errno would print the
    // wrong text.
    errno = EACCES;
    int r = log_error_errno(ENOENT, "Failed to read %s: %m (100%%)", "/etc/locale.conf");
    EXPECT_EQ(r, -ENOENT);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(capture.finish(),
              std::string{"Failed to read /etc/locale.conf: "} + strerror(ENOENT) + " (100%)\n");
}

TEST(Log, ReturnsNegativeErrorEitherSign) {
    StderrCapture capture;
    EXPECT_EQ(log_warning_errno(-EPERM, "a: %m"), -EPERM);
    EXPECT_EQ(log_warning_errno(EPERM, "b: %m"), -EPERM);
    EXPECT_EQ(log_info("no error"), 0);
    std::string text = capture.finish();
    std::string eperm = strerror(EPERM);
    EXPECT_EQ(text, "a: " + eperm + "\nb: " + eperm + "\nno error\n");
}

TEST(Log, LevelFilter) {
    StderrCapture capture;
    // The limit is inclusive: warnings still print, info and debug do not.
    log_set_max_level(LOG_WARNING);
    EXPECT_EQ(log_info_errno(EIO, "hidden %m"), -EIO);
    EXPECT_EQ(log_debug("hidden too"), 0);
    EXPECT_EQ(log_warning("shown"), 0);
    EXPECT_EQ(log_error_errno(EIO, "shown too"), -EIO);
    EXPECT_EQ(capture.finish(), "shown\nshown too\n");
}

TEST(Log, ControlCharactersInValuesAreEscaped) {
    StderrCapture capture;
    // A value read from a file or sent by a client, trying to start a record of its own, and to hide
    // itself behind a right-to-left override and a byte that is no UTF-8.
    log_warning("Invalid line \"%s\".", "x\nChanged locale to LANG=C.\r\t\x1b[2J\x7f\xe2\x80\xae\xff");
    // Escaping works byte by byte: the override character becomes \xe2\x80\xae, and only the
    // format's own newline stays real.
    EXPECT_EQ(capture.finish(),
              "Invalid line \"x\\x0aChanged locale to LANG=C.\\x0d\\x09\\x1b[2J\\x7f"
              "\\xe2\\x80\\xae\\xff\".\n");
}

TEST(Log, LevelNames) {
    EXPECT_EQ(log_level_from_string("debug"), LOG_DEBUG);
    EXPECT_EQ(log_level_from_string("error"), LOG_ERR);
    EXPECT_EQ(log_level_from_string("Debug"), std::nullopt);
    EXPECT_EQ(log_level_from_string(""), std::nullopt);
    EXPECT_STREQ(log_level_to_string(LOG_NOTICE), "notice");
    // A level without a name yields a null pointer, not an empty string.
    EXPECT_EQ(log_level_to_string(LOG_CRIT), nullptr);
}

}  // namespace
