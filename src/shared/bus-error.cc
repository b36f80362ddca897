// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "glib-ptr.h"
#include "log.h"

namespace {

// Turns failures into the two forms a D-Bus service needs: a name and text in a BusError for the
// client, and a negative errno for the code in between. The functions that fill a BusError replace
// both its fields and return the errno, so a handler can fail in a single return statement. One
// table derives names from errno values, and the file variant consults it after its own
// exceptions. In the other direction, a GError from a bus call is reduced to an errno or to log
// text.
std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // vsnprintf() also writes a NUL, so the buffer is one larger for the call and cut back
        // after it: "Unknown method Foo." needs 20 bytes and ends as 19 characters.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, ap);
        out.resize(static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    return out;
}

}  // namespace

int bus_error_setf(BusError& error, const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    error.name = name;
    error.message = vformat(format, ap);
    va_end(ap);
    if (strcmp(name, BUS_ERROR_NO_MEMORY) == 0)
        return -ENOMEM;
    if (strcmp(name, BUS_ERROR_ACCESS_DENIED) == 0 ||
        strcmp(name, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) == 0)
        return -EACCES;
    if (strcmp(name, BUS_ERROR_NOT_SUPPORTED) == 0)
        return -EOPNOTSUPP;
    // A name not matched above, such as BUS_ERROR_FAILED, comes back as -EINVAL, while error keeps
    // the given name.
    return -EINVAL;
}

int bus_error_set_errnof(BusError& error, int errnum, const char* format, ...) {
    errnum = std::abs(errnum);
    std::string expanded = log_expand_percent_m(format, errnum);
    va_list ap;
    va_start(ap, format);
    error.name = bus_error_name_from_errno(errnum);
    error.message = vformat(expanded.c_str(), ap);
    va_end(ap);
    return -errnum;
}

int bus_error_log_internal(BusError& error, const char* name, int errnum, SourceLocation where,
                           const char* format, ...) {
    errnum = std::abs(errnum);
    std::string expanded = log_expand_percent_m(format, errnum);
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(expanded.c_str(), ap);
    va_end(ap);
    // The text is already expanded, so it goes through "%s": a percent sign that came in with an
    // argument must not be read as a format again.
    log_internal(LOG_ERR, errnum, where, "%s", message.c_str());
    error.name = name ? name : bus_error_name_from_errno(errnum);
    error.message = std::move(message);
    return -errnum;
}

std::string bus_error_name_from_errno(int errnum) {
    switch (std::abs(errnum)) {
        case ENOMEM:
            return BUS_ERROR_NO_MEMORY;
        case EPERM:
        case EACCES:
            return BUS_ERROR_ACCESS_DENIED;
        case EINVAL:
            return BUS_ERROR_INVALID_ARGS;
        case EOPNOTSUPP:
            return BUS_ERROR_NOT_SUPPORTED;
        case ENOENT:
            return "org.freedesktop.DBus.Error.FileNotFound";
        case EEXIST:
            return "org.freedesktop.DBus.Error.FileExists";
        case ETIMEDOUT:
            return "org.freedesktop.DBus.Error.Timeout";
        case EIO:
            return "org.freedesktop.DBus.Error.IOError";
        default:
            break;
    }
    // Names stay stable for clients: "System.Error.EROFS" and the like.
    const char* e = strerrorname_np(std::abs(errnum));
    // strerrorname_np() gives null for a number it does not know, which then becomes
    // "System.Error.EIO".
    return std::string{"System.Error."} + (e ? e : "EIO");
}

std::string bus_error_name_from_file_errno(int errnum) {
    int e = std::abs(errnum);
    // Has to come before the general table, which would name EACCES AccessDenied. ENOSPC, for one,
    // passes through and becomes "System.Error.ENOSPC".
    if (e == EPERM || e == EACCES || e == EROFS || e == ESTALE)
        return BUS_ERROR_FAILED;
    return bus_error_name_from_errno(e);
}

std::string bus_error_message(const GError* error, int errnum) {
    if (!error)
        return strerror(std::abs(errnum));
    // Stripping edits the message in place, so it works on a copy: the caller's error keeps the
    // remote name that bus_error_to_errno() reads.
    GErrorPtr copy{g_error_copy(error)};
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message;
}

int bus_error_to_errno(const GError* error) {
    if (!error)
        return -EIO;
    // A remote error carries its D-Bus name inside the message, whatever its domain, so it is
    // matched by name before the local G_IO_ERROR codes.
    if (g_dbus_error_is_remote_error(error)) {
        GCharPtr name{g_dbus_error_get_remote_error(error)};
        std::string_view n{name.get()};
        if (n == BUS_ERROR_NO_MEMORY)
            return -ENOMEM;
        if (n == BUS_ERROR_ACCESS_DENIED)
            return -EACCES;
        if (n == BUS_ERROR_INVALID_ARGS)
            return -EINVAL;
        if (n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            n == "org.freedesktop.DBus.Error.NameHasNoOwner")
            return -EHOSTDOWN;
        return -EIO;
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_NOT_FOUND:
                return -ENOENT;
            case G_IO_ERROR_PERMISSION_DENIED:
                return -EACCES;
            case G_IO_ERROR_CONNECTION_REFUSED:
                return -ECONNREFUSED;
            case G_IO_ERROR_TIMED_OUT:
                return -ETIMEDOUT;
            case G_IO_ERROR_INVALID_ARGUMENT:
                return -EINVAL;
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED:
                return -ECONNRESET;
            default:
                break;
        }
    }
    return -EIO;
}
