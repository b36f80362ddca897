// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <string>

#include "macro.h"

// Standard error names.
#define BUS_ERROR_FAILED "org.freedesktop.DBus.Error.Failed"
#define BUS_ERROR_INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"
#define BUS_ERROR_NOT_SUPPORTED "org.freedesktop.DBus.Error.NotSupported"
#define BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define BUS_ERROR_NO_MEMORY "org.freedesktop.DBus.Error.NoMemory"
#define BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED \
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"
#define BUS_ERROR_UNKNOWN_OBJECT "org.freedesktop.DBus.Error.UnknownObject"
#define BUS_ERROR_UNKNOWN_INTERFACE "org.freedesktop.DBus.Error.UnknownInterface"
#define BUS_ERROR_UNKNOWN_METHOD "org.freedesktop.DBus.Error.UnknownMethod"
#define BUS_ERROR_UNKNOWN_PROPERTY "org.freedesktop.DBus.Error.UnknownProperty"
#define BUS_ERROR_PROPERTY_READ_ONLY "org.freedesktop.DBus.Error.PropertyReadOnly"

// The error a handler answers with. Empty name: the bus layer derives one from the errno.
struct BusError {
    std::string name;
    std::string message;
    bool is_set() const { return !name.empty(); }
};

// Each returns -abs(error) (or -EINVAL for the named forms) so that handlers can return it directly.
int bus_error_setf(BusError& error, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Name derived from the errno; "%m" in format stands for strerror(error).
int bus_error_set_errnof(BusError& error, int errnum, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A failure both logged at error level and answered, in one text formatted once: "%m" stands for
// strerror(errnum) in both. name nullptr: derived from the errno. Returns -abs(errnum).
int bus_error_log_internal(BusError& error, const char* name, int errnum, SourceLocation where,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));
#define bus_error_log_setf(error, name, errnum, ...) \
    bus_error_log_internal((error), (name), (errnum), SourceLocation::current(), __VA_ARGS__)
#define bus_error_log_errnof(error, errnum, ...) \
    bus_error_log_internal((error), nullptr, (errnum), SourceLocation::current(), __VA_ARGS__)
std::string bus_error_name_from_errno(int errnum);
// The name for a file that could not be written: Failed where the file system refused (an immutable
// file, a read-only /etc) or another program's edit came in between (ESTALE), else as above. Clients
// take AccessDenied for polkit's refusal, not the file system's.
std::string bus_error_name_from_file_errno(int errnum);
// Text for a log line about a failed call: the GError's message, else strerror(errnum).
std::string bus_error_message(const GError* error, int errnum);
// A negative errno for a GError from a bus call.
int bus_error_to_errno(const GError* error);
