#pragma once

#include <gio/gio.h>

#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glib-ptr.h"

// Standard error names.
#define BUS_ERROR_FAILED "org.freedesktop.DBus.Error.Failed"
#define BUS_ERROR_INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"
#define BUS_ERROR_NOT_SUPPORTED "org.freedesktop.DBus.Error.NotSupported"
#define BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define BUS_ERROR_NO_MEMORY "org.freedesktop.DBus.Error.NoMemory"
#define BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED \
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"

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
const char* bus_error_name_from_errno(int errnum);
// Text for a log line about a failed call: the GError's message, else strerror(errnum).
std::string bus_error_message(const GError* error, int errnum);
// A negative errno for a GError from a bus call.
int bus_error_to_errno(const GError* error);

// The message a property value is written into. Its identity is the key of the readers' change
// tracking: the Get or GetAll call, or the properties-changed signal being built.
class BusReply {
public:
    explicit BusReply(GDBusMessage* key) : key_{key} {}
    GDBusMessage* message() const { return key_; }
    int append(const std::optional<std::string>& s);  // "s", unset as ""
    // "as" of NAME=value for each set, non-empty values[i], NAME being name_of(i): no list is
    // assembled first, as a property read must cost what a constant reply costs.
    int append_assignments(std::span<const std::optional<std::string>> values, const char* (*name_of)(int));
    GVariant* steal_value() { return value_.release(); }

private:
    GDBusMessage* key_;
    GVariantPtr value_;
};

// A method call being served. Handlers reply through it or return an error; a handler that
// returns 1 leaves it pending, and whoever keeps a reference calls bus_call_redispatch() later.
class BusCall {
public:
    BusCall(GDBusMethodInvocation* invocation, const struct BusMember* member, void* userdata,
            std::optional<uid_t> sender_uid)
        : invocation_{invocation}, member_{member}, userdata_{userdata}, sender_uid_{sender_uid} {}
    GDBusMessage* message() const { return g_dbus_method_invocation_get_message(invocation_); }
    GDBusConnection* connection() const { return g_dbus_method_invocation_get_connection(invocation_); }
    const char* sender() const { return g_dbus_method_invocation_get_sender(invocation_); }
    GVariant* parameters() const { return g_dbus_method_invocation_get_parameters(invocation_); }
    GDBusMethodInvocation* invocation() const { return invocation_; }

    // Arguments by position; GDBus has already checked them against the signature.
    // An empty string argument is read as unset.
    std::optional<std::string> string_arg(size_t i) const;
    std::vector<std::string> strv_arg(size_t i) const;
    bool bool_arg(size_t i) const;
    const BusMember* member() const { return member_; }
    void* userdata() const { return userdata_; }
    // Looked up from the bus before the handler first runs; unset for a caller without a bus name.
    std::optional<uid_t> sender_uid() const { return sender_uid_; }

    // Empty method return; returns 0 (the result a handler gives back).
    int reply_empty();
    bool replied() const { return replied_; }

private:
    GDBusMethodInvocation* invocation_;  // borrowed: GDBus consumes the reference when we answer
    const BusMember* member_;
    void* userdata_;
    std::optional<uid_t> sender_uid_;
    bool replied_ = false;
};

using BusPropertyGetter = int (*)(GDBusConnection* bus, const char* path, const char* interface,
                                  const char* property, BusReply& reply, void* userdata, BusError& error);
using BusPropertySetter = void (*)(GDBusMethodInvocation* invocation, const char* property, GVariant* value,
                                   void* userdata);
using BusMethodHandler = int (*)(BusCall& call, void* userdata, BusError& error);

constexpr unsigned BUS_EMITS_CHANGE = 1U << 0;

struct BusMember {
    enum class Kind { Property, Method } kind;
    const char* name;
    const char* signature;            // property type, or method input signature
    std::array<const char*, 8> args;  // input argument names of a method, unused slots null
    BusPropertyGetter getter = nullptr;
    BusPropertySetter setter = nullptr;  // writable property; the setter answers the invocation itself
    BusMethodHandler handler = nullptr;
    unsigned flags = 0;
};

constexpr BusMember bus_property(const char* name, const char* signature, BusPropertyGetter getter,
                                 unsigned flags) {
    return BusMember{BusMember::Kind::Property, name, signature, {}, getter, nullptr, nullptr, flags};
}
constexpr BusMember bus_writable_property(const char* name, const char* signature, BusPropertyGetter getter,
                                          BusPropertySetter setter, unsigned flags) {
    return BusMember{BusMember::Kind::Property, name, signature, {}, getter, setter, nullptr, flags};
}
constexpr BusMember bus_method(const char* name, const char* signature,
                               std::initializer_list<const char*> args, BusMethodHandler handler) {
    BusMember m{BusMember::Kind::Method, name, signature, {}, nullptr, nullptr, handler, 0};
    size_t i = 0;
    for (const char* a : args)
        m.args.at(i++) = a;
    return m;
}

struct BusObjectImplementation {
    const char* path;
    const char* interface;
    const BusMember* members;
    size_t n_members;
};

// A whole document for --bus-introspect.
std::string bus_introspect_objects(std::initializer_list<const BusObjectImplementation*> objects);

int bus_add_implementation(GDBusConnection* bus, const BusObjectImplementation& object, void* userdata);

// Runs the handler of a call that was left pending, with the same message, and answers it.
void bus_call_redispatch(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata, std::optional<uid_t> sender_uid);

// The answer to a call that the service will not carry out because it is stopping.
void bus_reply_stopping(GObjectPtr<GDBusMethodInvocation> invocation);

// Emits PropertiesChanged with the current values, filled by the getters.
int bus_emit_properties_changed(GDBusConnection* bus, const char* path, const char* interface,
                                std::initializer_list<const char*> properties);

// Requests the name; if the bus does not grant it, logs and ends the loop with a failure.
int bus_request_name_async(GDBusConnection* bus, const char* name);

// A synchronous call with the default time-out whose reply is not needed. On failure error holds
// the answer (for bus_error_message) and the result is its errno.
int bus_call_method(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* member, GVariant* parameters, GErrorPtr& error);

// The system bus (honours DBUS_SYSTEM_BUS_ADDRESS).
int bus_default_system(GObjectPtr<GDBusConnection>& bus);

// Looks up the sender's uid through the bus without blocking; result is 0 or a negative errno.
// The callback runs at once when the bus already told us.
void bus_get_sender_uid_async(GDBusConnection* bus, const char* sender,
                              std::function<void(int result, uid_t uid)> callback);
