// SPDX-License-Identifier: LGPL-2.1-or-later
#include "test-helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "log.h"

// Gives the unit tests scoped control of process-wide state and shortcuts for reading results. The
// scoped classes change the environment, signal handling, stdin or stderr in the constructor and
// put the old state back in the destructor, so two that touch the same state must be nested.
// StderrCapture holds a ScopedEnv of its own for as long as it captures. The free functions list
// and age files, call property getters without a bus, and turn a Context into values that compare
// and print whole.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_{name} {
    // Copied before the change, since setenv() and unsetenv() may invalidate what getenv()
    // returned.
    if (const char* old = getenv(name))
        saved_ = old;
    // Null and "" differ: null removes the variable, "" leaves it set but empty.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// A variable that was unset is removed again, not left behind as empty.
ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_, saved_->c_str(), 1);
    else
        unsetenv(name_);
}

DaemonSignals::DaemonSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // The whole old mask is kept, so a signal that was already blocked stays blocked after the
    // destructor.
    pthread_sigmask(SIG_BLOCK, &mask, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
}

DaemonSignals::~DaemonSignals() {
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

StdinFromFile::StdinFromFile(const std::string& path) : saved_{dup(STDIN_FILENO)} {
    // Closing fd at the end of the constructor leaves stdin open, as dup2() made a second
    // descriptor for the same open file.
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd)
        dup2(fd.get(), STDIN_FILENO);
}

StdinFromFile::~StdinFromFile() {
    if (saved_)
        dup2(saved_.get(), STDIN_FILENO);
}

StderrCapture::StderrCapture() : saved_level_{log_get_max_level()} {
    plain_.emplace("JOURNAL_STREAM", nullptr);
    log_set_max_level(LOG_INFO);
    testing::internal::CaptureStderr();
}

std::string StderrCapture::restore() {
    // The destructor comes here again after finish(); the capture can be collected only once, so
    // the second call returns nothing.
    if (!capturing_)
        return "";
    capturing_ = false;
    std::string text = testing::internal::GetCapturedStderr();
    log_set_max_level(saved_level_);
    plain_.reset();
    return text;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, Deleter<closedir>> d{opendir(dir.c_str())};
    if (!d)
        return {"<cannot open>"};
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void touch_later(const std::string& path, int seconds) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The access time is passed back as it was; only the modification time moves, for example from
    // 100.5 to 101.5 with seconds = 1.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

GObjectPtr<GDBusMessage> new_message() {
    return GObjectPtr<GDBusMessage>{g_dbus_message_new()};
}

int get_property(BusPropertyGetter getter, void* userdata, GDBusMessage* message, const char* property,
                 GVariantPtr* value, BusError* error) {
    BusReply reply{message};
    // The getter takes a reference, so a caller that passes no error still needs an object behind
    // it.
    BusError own_error;
    int r = getter(nullptr, "/org/ondrel/locale1", "org.ondrel.locale1", property, reply, userdata,
                   error ? *error : own_error);
    // Taken out of the reply even when the caller wants no value, so that it is released here.
    GVariantPtr stored{reply.steal_value()};
    if (value)
        *value = std::move(stored);
    return r;
}

void expect_string_property(BusPropertyGetter getter, void* userdata, GDBusMessage* message,
                            const char* property, const char* value) {
    GVariantPtr v;
    ASSERT_GE(get_property(getter, userdata, message, property, &v), 0);
    ASSERT_TRUE(v);
    EXPECT_STREQ(g_variant_get_type_string(v.get()), "s");
    EXPECT_STREQ(g_variant_get_string(v.get(), nullptr), value);
}

std::ostream& operator<<(std::ostream& os, const X11Values& v) {
    // Unset prints as a bare word and an empty string as "", so a failed comparison shows which of
    // the two it was.
    auto show = [&os](const std::optional<std::string>& o) {
        os << (o ? "\"" + *o + "\"" : std::string{"unset"});
    };
    os << "{";
    show(v.layout);
    os << ", ";
    show(v.model);
    os << ", ";
    show(v.variant);
    os << ", ";
    show(v.options);
    return os << "}";
}

X11Values values_of(const Context& c) {
    return {c.x11_layout, c.x11_model, c.x11_variant, c.x11_options};
}

void store(Context& c, const X11Values& v) {
    c.x11_layout = v.layout;
    c.x11_model = v.model;
    c.x11_variant = v.variant;
    c.x11_options = v.options;
}

std::vector<std::string> locale_list(const Context& c) {
    std::vector<std::string> out;
    // Items come out in index order, whatever order the file or the test set them in.
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        if (c.locale_values[i])
            out.push_back(std::string{locale_variable_to_string(i)} + "=" + *c.locale_values[i]);
    return out;
}
