#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fd-util.h"
#include "log.h"

namespace {

// Sends stderr into a pipe until finish(); plain records, level INFO, restored afterwards.
class StderrCapture {
public:
    StderrCapture() {
        const char* journal = getenv("JOURNAL_STREAM");
        if (journal)
            saved_journal_ = journal;
        unsetenv("JOURNAL_STREAM");
        saved_level_ = log_get_max_level();
        log_set_max_level(LOG_INFO);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe2 failed");
        read_end_.reset(fds[0]);
        UniqueFd write_end{fds[1]};
        saved_stderr_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        dup2(write_end.get(), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { restore(); }

    std::string finish() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(read_end_.get(), buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (!saved_stderr_)
            return;
        dup2(saved_stderr_.get(), STDERR_FILENO);
        saved_stderr_.reset();
        log_set_max_level(saved_level_);
        if (saved_journal_)
            setenv("JOURNAL_STREAM", saved_journal_->c_str(), 1);
    }

    UniqueFd read_end_;
    UniqueFd saved_stderr_;
    int saved_level_ = LOG_INFO;
    std::optional<std::string> saved_journal_;
};

TEST(Log, PercentMDescribesThePassedError) {
    StderrCapture capture;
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
    log_set_max_level(LOG_WARNING);
    EXPECT_EQ(log_info_errno(EIO, "hidden %m"), -EIO);
    EXPECT_EQ(log_debug("hidden too"), 0);
    EXPECT_EQ(log_warning("shown"), 0);
    EXPECT_EQ(log_error_errno(EIO, "shown too"), -EIO);
    EXPECT_EQ(capture.finish(), "shown\nshown too\n");
}

TEST(Log, LevelNames) {
    EXPECT_EQ(log_level_from_string("debug"), LOG_DEBUG);
    EXPECT_EQ(log_level_from_string("error"), LOG_ERR);
    EXPECT_EQ(log_level_from_string("Debug"), std::nullopt);
    EXPECT_EQ(log_level_from_string(""), std::nullopt);
    EXPECT_STREQ(log_level_to_string(LOG_NOTICE), "notice");
    EXPECT_EQ(log_level_to_string(LOG_CRIT), nullptr);
}

}  // namespace
