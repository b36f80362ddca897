// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "string-util.h"

namespace {

// Turns printf-style calls into records on stderr, filtered by one process-wide level that
// log_setup() takes from the environment and log_set_max_level() replaces. Variadic calls go
// through log_internal() to log_internalv(), which filters and then has log_write() expand %m,
// format, escape and write. The error number travels along as an argument and comes back negated
// whether or not a record was written, so a failure to log does not change what the caller gets.
int max_level = LOG_INFO;

// Ordered by syslog number from LOG_ERR, so index plus 3 is the level: "notice" at index 2 is 5.
constexpr std::array<const char*, 5> level_names = {"error", "warning", "notice", "info", "debug"};

// "bus.cc:42 on_reply" out of the compiler's full path and signature.
std::string location_text(SourceLocation where) {
    std::string_view file{where.file_name()};
    file.remove_prefix(file.find_last_of('/') + 1);  // npos + 1 == 0 keeps a bare name
    std::string_view function{where.function_name()};
    // The parameters go first, since the search below would otherwise stop at a space or colon
    // among them: "int A::f(const B&)" becomes "int A::f", then "f".
    function = function.substr(0, function.find('('));
    function.remove_prefix(function.find_last_of(" :") + 1);
    return std::string{file} + ":" + std::to_string(where.line()) + " " + std::string{function};
}

}  // namespace

void log_setup() {
    const char* e = getenv("VELKOR_LOG_LEVEL");
    if (isempty(e))
        return;
    std::optional<int> level = log_level_from_string(e);
    if (level)
        max_level = *level;
    else
        log_warning("Unknown log level \"%s\" in VELKOR_LOG_LEVEL, ignoring.", e);
}

int log_get_max_level() {
    return max_level;
}

void log_set_max_level(int level) {
    max_level = level;
}

std::optional<int> log_level_from_string(std::string_view s) {
    for (size_t i = 0; i < level_names.size(); i++)
        if (s == level_names[i])
            return LOG_ERR + static_cast<int>(i);
    return std::nullopt;
}

const char* log_level_to_string(int level) {
    if (level < LOG_ERR || level > LOG_DEBUG)
        return nullptr;
    return level_names[level - LOG_ERR];
}

// The description of the error passed in, not of the current errno.
std::string log_expand_percent_m(const char* format, int error) {
    std::string out;
    for (const char* p = format; *p; p++) {
        // Copied as a pair, so that the "m" in "%%m" is not taken for a conversion.
        if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            p++;
        } else if (p[0] == '%' && p[1] == 'm') {
            // The result is used as a format again, so a percent sign in the description is
            // doubled to come out as one.
            for (const char* d = strerror(error); *d; d++) {
                out += *d;
                if (*d == '%')
                    out += '%';
            }
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

namespace {

void log_write(int level, int error, SourceLocation where, const char* format, va_list ap) {
    std::string expanded = log_expand_percent_m(format, error);
    char* text = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vasprintf(&text, expanded.c_str(), ap);
#pragma GCC diagnostic pop
    // After a failure text holds nothing to free, so owned takes it only past this check.
    if (n < 0)
        return;
    std::unique_ptr<char, decltype(&free)> owned{text, &free};

    // Under the service manager the "<N>" prefix carries the level into the journal.
    // Appended piece by piece: GCC 12 at -O3 takes "<" + std::string for an overlapping copy (-Wrestrict).
    std::string line;
    if (getenv("JOURNAL_STREAM")) {
        line += '<';
        line += std::to_string(level);
        line += '>';
    }
    line += strescape(text);
    if (max_level >= LOG_DEBUG)
        line += " (" + location_text(where) + ")";
    line += '\n';
    // One write per record, so records of concurrent writers never interleave.
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int log_internalv(int level, int error, SourceLocation where, const char* format, va_list ap) noexcept {
    // Takes errno values of either sign: 5 and -5 both return -5.
    error = std::abs(error);
    // Larger numbers are less urgent. A filtered record is not even formatted, but the caller
    // still gets its error.
    if (level > max_level)
        return -error;
    try {
        log_write(level, error, where, format, ap);
    } catch (...) {
        // Without memory for the record, at least say that one was lost.
        static constexpr char lost[] = "Out of memory: a log record was lost.\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, lost, sizeof lost - 1);
    }
    return -error;
}

int log_internal(int level, int error, SourceLocation where, const char* format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    int r = log_internalv(level, error, where, format, ap);
    va_end(ap);
    return r;
}

int log_oom_internal(SourceLocation where) noexcept {
    return log_internal(LOG_ERR, ENOMEM, where, "Out of memory.");
}

int log_exception_internal(SourceLocation where) noexcept {
    try {
        // Rethrows the exception being handled to sort it by type; with none being handled this
        // would call std::terminate().
        throw;
    } catch (const std::bad_alloc&) {
        return log_oom_internal(where);
    } catch (const std::exception& e) {
        return log_internal(LOG_ERR, EIO, where, "Unexpected exception: %s", e.what());
    } catch (...) {
        return log_internal(LOG_ERR, EIO, where, "Unexpected exception.");
    }
}

void log_assert_failed(const char* condition, SourceLocation where) {
    // The condition is an argument, not part of the format, so a percent sign in it, as in "a %
    // b", prints as it stands.
    log_internal(LOG_ERR, 0, where, "Assertion '%s' failed at %s:%u, function %s(). Aborting.", condition,
                 where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
    abort();
}
