// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "bus-members.h"
#include "context.h"
#include "fd-util.h"
#include "glib-ptr.h"

// Sets or unsets one environment variable and restores its old state, so tests do not leak
// overrides into each other.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The daemon forks with SIGTERM and SIGINT blocked for its event loop and SIGPIPE ignored by GDBus;
// a fork under test must start from that state to show it resets it.
class DaemonSignals {
public:
    DaemonSignals();
    DaemonSignals(const DaemonSignals&) = delete;
    DaemonSignals& operator=(const DaemonSignals&) = delete;
    ~DaemonSignals();

private:
    sigset_t old_mask_;
    struct sigaction old_pipe_ {};
};

// Points stdin at a file, so that only the fork can make it /dev/null.
class StdinFromFile {
public:
    explicit StdinFromFile(const std::string& path);
    StdinFromFile(const StdinFromFile&) = delete;
    StdinFromFile& operator=(const StdinFromFile&) = delete;
    ~StdinFromFile();

private:
    UniqueFd saved_;
};

// Collects fd 2 until finish(), as plain records at level INFO whatever the runner's environment,
// so tests can compare log text exactly. A temporary file, not a pipe: no amount of output blocks
// the writer, and a child keeping fd 2 cannot hold up the read.
class StderrCapture {
public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { restore(); }

    std::string finish() { return restore(); }

private:
    std::string restore();

    bool capturing_ = true;
    int saved_level_;
    std::optional<ScopedEnv> plain_;  // JOURNAL_STREAM would add "<N>" prefixes
};

// Entry names without "." and "..", sorted so whole listings compare whatever the file system's
// order; {"<cannot open>"} when the directory cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

// Moves a file's modification time on, as a later edit would, without waiting for the clock.
void touch_later(const std::string& path, int seconds);

// A message of its own for each simulated bus call: the readers check the file once per message.
GObjectPtr<GDBusMessage> new_message();

// Calls a getter as a Get call in message would, so property tests need no bus.
int get_property(BusPropertyGetter getter, void* userdata, GDBusMessage* message, const char* property,
                 GVariantPtr* value = nullptr, BusError* error = nullptr);

// The keyboard properties are all strings; checks one as a client sees it. A fatal failure only
// leaves this helper: wrap it in ASSERT_NO_FATAL_FAILURE.
void expect_string_property(BusPropertyGetter getter, void* userdata, GDBusMessage* message,
                            const char* property, const char* value);

// The Locale group as its NAME=value items.
std::vector<std::string> locale_list(const Context& c);

// The X11 group of a Context as one value, to compare and print whole.
struct X11Values {
    std::optional<std::string> layout, model, variant, options;
    bool operator==(const X11Values&) const = default;
};
std::ostream& operator<<(std::ostream& os, const X11Values& v);
X11Values values_of(const Context& c);
void store(Context& c, const X11Values& v);
