// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "glib-ptr.h"

struct BusMember;

// What the bus daemon knows of a caller's process, as opposed to anything the caller says.
struct BusCredentials {
    uid_t uid = 0;
    std::optional<pid_t> pid;  // unset where the bus could not tell
};

// The message a property value is written into. Its identity is the key of the readers' change
// tracking: the Get or GetAll call, or the properties-changed signal being built.
class BusReply {
public:
    explicit BusReply(GDBusMessage* key) : key_{key} {}
    GDBusMessage* message() const { return key_; }
    int append(const std::optional<std::string>& s);  // "s", unset as ""
    // A value the getter built; a floating reference is taken over.
    int append_value(GVariant* value);
    GVariant* steal_value() { return value_.release(); }

private:
    GDBusMessage* key_;
    GVariantPtr value_;
};

// A call left pending, with what running it again needs.
struct PendingCall {
    GObjectPtr<GDBusMethodInvocation> invocation;  // null once answered
    const BusMember* member = nullptr;
    void* userdata = nullptr;
    std::optional<BusCredentials> sender_credentials;
};

// A method call being served. Handlers reply through it or return an error; a handler that
// returns 1 leaves it pending, and whoever keeps a reference calls bus_call_redispatch() later.
class BusCall {
public:
    BusCall(GDBusMethodInvocation* invocation, const BusMember* member, void* userdata,
            std::optional<BusCredentials> sender_credentials)
        : invocation_{invocation},
          member_{member},
          userdata_{userdata},
          sender_credentials_{sender_credentials} {}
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
    const std::optional<BusCredentials>& sender_credentials() const { return sender_credentials_; }
    std::optional<uid_t> sender_uid() const {
        return sender_credentials_ ? std::optional<uid_t>{sender_credentials_->uid} : std::nullopt;
    }
    // Who asked, for the log line that records a change: "uid=1000 pid=4242 comm=\"vernatool\"",
    // with what the bus and the kernel know; "unknown" without a bus.
    std::string caller_for_log() const;

    // What a later run or answer of this call needs, with a reference of its own.
    PendingCall keep() const { return {ref_object(invocation_), member_, userdata_, sender_credentials_}; }

    // Empty method return; returns 0 (the result a handler gives back).
    int reply_empty();
    bool replied() const { return replied_; }

private:
    GDBusMethodInvocation* invocation_;  // borrowed: GDBus consumes the reference when we answer
    const BusMember* member_;
    void* userdata_;
    std::optional<BusCredentials> sender_credentials_;
    bool replied_ = false;
};

// Answers with error, or with a name derived from r (a negative errno) when error is not set.
// Consumes the reference to invocation, and answers even when memory runs out.
void bus_return_error(GDBusMethodInvocation* invocation, int r, const BusError& error = {}) noexcept;

// The answer to a call that the service will not carry out because it is stopping.
void bus_reply_stopping(GObjectPtr<GDBusMethodInvocation> invocation);
