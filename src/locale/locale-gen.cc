// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locale-gen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config.h"
#include "fileio.h"
#include "locale-util.h"
#include "log.h"
#include "macro.h"
#include "process-util.h"
#include "root.h"
#include "string-util.h"

std::string locale_gen_conf_path() {
    return root_path("/etc/locale.gen");
}

namespace {

// Its own process group: Debian's generator is a shell script, and a time limit must end the
// compiler it runs too.
constexpr int LOCALE_GEN_FORK_FLAGS =
    FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_LOG | FORK_DEATHSIG | FORK_NEW_PROCESS_GROUP;
// How long a generator that was asked to stop gets before it is killed.
constexpr uint64_t LOCALE_GEN_GRACE_USEC = 5 * 1000 * 1000;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string collapse_blanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (!is_blank(c))
            out += c;
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    }
    return out;
}

// Admins align their entries ("#de_de.utf-8   utf-8"), so a run of blanks counts as one.
bool locale_entry_equal(std::string_view line, std::string_view entry) {
    return string_equal_ignore_case(collapse_blanks(strstrip(line)), collapse_blanks(strstrip(entry)));
}

bool contains_ignore_case(std::string_view s, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= s.size(); i++)
        if (string_equal_ignore_case(s.substr(i, needle.size()), needle))
            return true;
    return false;
}

bool locale_is_utf8(std::string_view locale) {
    size_t dot = locale.find('.');
    return dot == std::string_view::npos || string_equal_ignore_case(locale.substr(dot), ".UTF-8") ||
           contains_ignore_case(locale, ".UTF-8@");
}

// The text with entry enabled: its first commented line uncommented in place, or entry appended; the
// lines before it come back stripped of their blanks. Returns false when entry is enabled already.
bool locale_gen_with_entry(std::string_view text, const std::string& entry, std::string& out) {
    bool entry_written = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);

        if (entry_written) {
            out.append(line).append(1, '\n');
            continue;
        }
        std::string_view s = strstrip(line);
        if (s.starts_with('#') && locale_entry_equal(s.substr(1), entry)) {
            out.append(entry).append(1, '\n');
            entry_written = true;
        } else if (!s.starts_with('#') && locale_entry_equal(s, entry))
            return false;
        else
            out.append(s).append(1, '\n');
    }
    if (!entry_written)
        out.append(entry).append(1, '\n');
    return true;
}

// Enables entry in /etc/locale.gen. A file that vanished since the availability check is made anew,
// holding the entry alone. Like every file we write, a new file of ours: only the permission bits are
// kept, never the owner, ACL or extended attributes of a file someone else may have made.
int locale_gen_rewrite(const std::string& entry) {
    const std::string path = locale_gen_conf_path();
    int r = edit_file_atomic(path, std::nullopt,
                             [&entry](const FileSnapshot& before, std::optional<std::string>& after) {
                                 std::string out;
                                 if (!locale_gen_with_entry(before.text.value_or(""), entry, out))
                                     return 1;  // already enabled: the file stays as it is
                                 after = std::move(out);
                                 return 0;
                             });
    if (r < 0)
        return log_error_errno(r, "Failed to update %s: %s", path.c_str(), file_error_text(r));
    return 0;
}

}  // namespace

bool locale_gen_check_available() {
    if (access(root_path(LOCALE_GEN_PATH).c_str(), X_OK) < 0) {
        if (errno != ENOENT)
            log_warning_errno(
                errno, "Unable to determine whether %s exists and is executable, assuming it is not: %m",
                LOCALE_GEN_PATH);
        return false;
    }
    if (access(locale_gen_conf_path().c_str(), F_OK) < 0) {
        if (errno != ENOENT)
            log_warning_errno(errno,
                              "Unable to determine whether /etc/locale.gen exists, assuming it does not: %m");
        return false;
    }
    return true;
}

int locale_gen_locale_supported(const std::string& entry) {
    if (entry.find('_') == std::string::npos)
        return 0;

    const std::string path = root_path("/usr/share/i18n/SUPPORTED");
    FilePtr f;
    int r = fopen_regular(path, f);
    if (r == -ENOENT) {
        log_debug("Unable to check validity of locale entry %s: /usr/share/i18n/SUPPORTED does not exist",
                  entry.c_str());
        return -EOPNOTSUPP;
    }
    if (r < 0)
        return log_error_errno(r, "Failed to open %s: %s", path.c_str(), file_error_text(r));

    for (;;) {
        std::string line;
        r = read_line_full(f.get(), LONG_LINE_MAX, line);
        if (r < 0)
            return log_debug_errno(r, "Failed to read /usr/share/i18n/SUPPORTED: %m");
        if (r == 0)
            return 0;
        if (locale_entry_equal(line, entry))
            return 1;
    }
}

int locale_gen_enable_entry(const std::string& locale) {
    assert_se(!locale.empty());

    if (!locale_is_utf8(locale))
        return -ENOEXEC;

    // The client's spelling, so the generated locale answers to the name that was asked for.
    std::string entry = locale + " UTF-8";
    int r = locale_gen_locale_supported(entry);
    if (r == 0)
        return -EINVAL;
    if (r < 0 && r != -EOPNOTSUPP)
        return r;

    return locale_gen_rewrite(entry);
}

int locale_gen_execute(uint64_t limit_usec, ChildWatch::Done done, std::unique_ptr<ChildWatch>& child) {
    // Built before the fork: the child must not allocate.
    std::string path = root_path(LOCALE_GEN_PATH);
    static const char* const args[] = {LOCALE_GEN_ARGS nullptr};
    std::vector<char*> argv{path.data()};
    for (const char* arg : args)
        argv.push_back(const_cast<char*>(arg));
    pid_t pid = 0;
    int r = safe_fork_full("(vk-localegen)", {}, LOCALE_GEN_FORK_FLAGS, pid);
    if (r < 0)
        return r;
    if (r == 0) {
        // Nothing of ours reaches the generator: not the bus address, the notify socket, the watchdog
        // or the sandbox; what it runs is found in the system's directories only.
        static char path_env[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        static char lang_env[] = "LANG=C.UTF-8";
        char* const envp[] = {path_env, lang_env, nullptr};
        execve(path.c_str(), argv.data(), envp);
        _exit(EXIT_FAILURE);
    }
    return ChildWatch::start("(vk-localegen)", pid, LOCALE_GEN_FORK_FLAGS, limit_usec, LOCALE_GEN_GRACE_USEC,
                             std::move(done), child);
}

namespace {

// The verdict on a run that has ended with result (as ChildWatch reports it).
void locale_gen_finish(LocaleGenRun& run, int result) {
    if (result < 0) {
        run.result = bus_error_log_errnof(run.error, result, "Failed to generate locale: %m");
        return;
    }
    // Debian's locale-gen ignores the failures of the compiler it runs and exits 0 all the same.
    int r = locale_is_installed(run.locale);
    if (r < 0)
        run.result = bus_error_log_errnof(
            run.error, r, "Failed to generate locale: cannot tell whether %s is installed: %m",
            run.locale.c_str());
    else if (r == 0)
        run.result = bus_error_log_setf(run.error, BUS_ERROR_FAILED, EINVAL,
                                        "Failed to generate locale: %s is not installed after %s ran.",
                                        run.locale.c_str(), LOCALE_GEN_PATH);
    else
        run.result = 1;
}

}  // namespace

int locale_gen_process_locale(const LocaleValues& values, GDBusMessage* message, LocaleGenRunPtr& run,
                              uint64_t limit_usec, std::function<void()> on_end, BusError& error) {
    if (run && run->message.get() == message) {
        assert_se(run->result != 0);
        LocaleGenRunPtr ended = std::move(run);
        if (ended->result < 0) {
            error = std::move(ended->error);
            return ended->result;
        }
        // Its locale is installed now: the loop below goes on with the next.
    }
    // Only one request is served at a time: a run left by another message has ended.
    assert_se(!run || run->result != 0);

    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        // A language list, not a locale.
        if (i == VARIABLE_LANGUAGE)
            continue;
        const std::optional<std::string>& value = values[i];
        if (!value || value->empty())
            continue;
        // A failed query is no reason to generate anything; a locale generated for an earlier slot
        // is installed by now.
        if (locale_is_installed(*value) != 0)
            continue;

        int r = locale_gen_enable_entry(*value);
        if (r == -ENOEXEC) {
            log_error_errno(r, "Refused to enable locale for generation: %m");
            bus_error_setf(
                error, BUS_ERROR_INVALID_ARGS,
                "Specified locale is not installed and non-UTF-8 locale will not be auto-generated: %s",
                value->c_str());
            return r;
        }
        if (r == -EINVAL) {
            log_error_errno(r, "Failed to enable invalid locale %s for generation.", value->c_str());
            bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                           "Can not enable locale generation for invalid locale: %s", value->c_str());
            return r;
        }
        if (r < 0) {
            log_error_errno(r, "Failed to enable locale for generation: %s", file_error_text(r));
            bus_error_setf(error, bus_error_name_from_file_errno(r).c_str(),
                           "Failed to enable locale generation: %s", file_error_text(r));
            return r;
        }

        auto started = std::make_unique<LocaleGenRun>();
        started->message = ref_object(message);
        started->locale = *value;
        LocaleGenRun* p = started.get();
        r = locale_gen_execute(
            limit_usec,
            [p, on_end = std::move(on_end)](int result) {
                locale_gen_finish(*p, result);
                on_end();
            },
            started->child);
        if (r < 0)
            return bus_error_log_errnof(error, r, "Failed to generate locale: %m");
        run = std::move(started);
        return 1;
    }
    return 0;
}
