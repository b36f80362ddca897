// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "macro.h"

// Levels are syslog's: LOG_ERR (3) to LOG_DEBUG (7).
void log_setup();
int log_get_max_level();
void log_set_max_level(int level);
// "error", "warning", "notice", "info", "debug".
std::optional<int> log_level_from_string(std::string_view s);
const char* log_level_to_string(int level);

// Writes one record to stderr when level is enabled; "%m" stands for strerror(error).
// Returns -abs(error), so a logged failure can be returned directly.
// Never throws: it is what the catch blocks on the way out of GLib callbacks call.
int log_internal(int level, int error, SourceLocation where, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
int log_internalv(int level, int error, SourceLocation where, const char* format, va_list ap) noexcept
    __attribute__((format(printf, 4, 0)));
int log_oom_internal(SourceLocation where) noexcept;
// Only inside a catch block: logs the exception being handled and returns -ENOMEM for lack of
// memory, -EIO for any other.
int log_exception_internal(SourceLocation where) noexcept;

// format with each "%m" spelled out as strerror(error), for texts formatted elsewhere (bus errors).
std::string log_expand_percent_m(const char* format, int error);

#define log_full_errno(level, error, ...) \
    log_internal((level), (error), SourceLocation::current(), __VA_ARGS__)
#define log_full(level, ...) log_full_errno((level), 0, __VA_ARGS__)

#define log_error_errno(error, ...) log_full_errno(LOG_ERR, (error), __VA_ARGS__)
#define log_warning_errno(error, ...) log_full_errno(LOG_WARNING, (error), __VA_ARGS__)
#define log_notice_errno(error, ...) log_full_errno(LOG_NOTICE, (error), __VA_ARGS__)
#define log_info_errno(error, ...) log_full_errno(LOG_INFO, (error), __VA_ARGS__)
#define log_debug_errno(error, ...) log_full_errno(LOG_DEBUG, (error), __VA_ARGS__)

#define log_error(...) log_full(LOG_ERR, __VA_ARGS__)
#define log_warning(...) log_full(LOG_WARNING, __VA_ARGS__)
#define log_notice(...) log_full(LOG_NOTICE, __VA_ARGS__)
#define log_info(...) log_full(LOG_INFO, __VA_ARGS__)
#define log_debug(...) log_full(LOG_DEBUG, __VA_ARGS__)

#define log_oom() log_oom_internal(SourceLocation::current())
#define log_exception() log_exception_internal(SourceLocation::current())
