// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-call.h"

#include <cstring>
#include <new>

#include "process-util.h"

// Carries the service's side of a method call: it unpacks arguments, holds the property value
// being built and sends the answer. A handler either answers through the call object, which marks
// it as replied, or returns a negative errno that the dispatcher turns into an error here. An
// error that is set wins over the errno. Answering consumes the invocation's reference, so each
// call must be answered exactly once.
void bus_return_error(GDBusMethodInvocation* invocation, int r, const BusError& error) noexcept {
    if (error.is_set()) {
        g_dbus_method_invocation_return_dbus_error(invocation, error.name.c_str(), error.message.c_str());
        return;
    }
    try {
        g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name_from_errno(-r).c_str(),
                                                   strerror(-r));
    } catch (const std::bad_alloc&) {
        // The throw comes while the name string is built, before the invocation is consumed, so it
        // can still be answered here.
        g_dbus_method_invocation_return_dbus_error(invocation, BUS_ERROR_NO_MEMORY, strerror(ENOMEM));
    }
}

void bus_reply_stopping(GObjectPtr<GDBusMethodInvocation> invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation.release(), BUS_ERROR_FAILED,
                                               "The service is stopping; the call was not carried out.");
}

int BusReply::append(const std::optional<std::string>& s) {
    // A new GVariant is floating; sinking it makes value_ the owner, and a second append replaces
    // the first value.
    value_.reset(g_variant_ref_sink(g_variant_new_string(s ? s->c_str() : "")));
    return 0;
}

int BusReply::append_value(GVariant* value) {
    value_.reset(g_variant_ref_sink(value));
    return 0;
}

int BusCall::reply_empty() {
    g_dbus_method_invocation_return_value(invocation_, nullptr);
    // Tells the dispatcher that the reference is gone, so that it releases its pointer without
    // another unref.
    replied_ = true;
    return 0;
}

std::string BusCall::caller_for_log() const {
    if (!sender_credentials_)
        return "unknown";
    std::string out = "uid=" + std::to_string(sender_credentials_->uid);
    if (!sender_credentials_->pid)
        return out;
    out += " pid=" + std::to_string(*sender_credentials_->pid);
    // The pid is the one the bus saw at connect time; the name is whatever that process calls itself
    // now, and it sets that itself: quotes and backslashes escaped, so it cannot add a field.
    std::string comm;
    // If the name cannot be read, the comm field is left out and uid and pid still stand.
    if (process_comm(*sender_credentials_->pid, comm) >= 0) {
        out += " comm=\"";
        // For example, a"b becomes a\x22b.
        for (char ch : comm)
            out += ch == '"' ? "\\x22" : ch == '\\' ? "\\x5c" : std::string(1, ch);
        out += '"';
    }
    return out;
}

std::optional<std::string> BusCall::string_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    // s points into v, so the text must be copied before v goes out of scope.
    const char* s = g_variant_get_string(v.get(), nullptr);
    if (!*s)
        return std::nullopt;
    return std::string{s};
}

std::vector<std::string> BusCall::strv_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    std::vector<std::string> out;
    size_t n = g_variant_n_children(v.get());
    out.reserve(n);
    // Order and empty strings are kept, unlike in string_arg(), where an empty string means unset.
    for (size_t k = 0; k < n; k++) {
        GVariantPtr item{g_variant_get_child_value(v.get(), k)};
        out.emplace_back(g_variant_get_string(item.get(), nullptr));
    }
    return out;
}

bool BusCall::bool_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    return g_variant_get_boolean(v.get());
}
