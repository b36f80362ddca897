// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-dispatch.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "bus-call.h"
#include "bus-error.h"
#include "bus-members.h"
#include "event-loop.h"
#include "log.h"

namespace {

// Unique names of the callers and their credentials. The bus never hands out a unique name twice
// and a connection keeps its uid, so an entry cannot go stale in what authorization uses; the pid is
// the opener's, which may have gone since. The bound keeps a client that connects over and over from
// growing it.
struct CachedCredentials {
    std::string name;
    BusCredentials credentials;
};
constexpr size_t CREDENTIALS_CACHE_MAX = 64;
std::deque<CachedCredentials> credentials_cache;

std::optional<BusCredentials> credentials_cache_find(std::string_view name) {
    for (const CachedCredentials& c : credentials_cache)
        if (c.name == name)
            return c.credentials;
    return std::nullopt;
}

void credentials_cache_add(std::string name, const BusCredentials& credentials) {
    if (credentials_cache_find(name))
        return;
    if (credentials_cache.size() >= CREDENTIALS_CACHE_MAX)
        credentials_cache.pop_front();
    credentials_cache.push_back(CachedCredentials{std::move(name), credentials});
}

// A method call whose handler waits for the caller's credentials.
struct CredentialWait {
    GObjectPtr<GDBusMethodInvocation> invocation;  // null once answered
    const BusMember* member = nullptr;
    void* userdata = nullptr;
    std::string sender;
    EventWorkGuard work;  // the idle exit waits for the answer
};

struct CredentialsRequest {
    std::string sender;
    std::function<void(int, const BusCredentials&)> callback;
    EventWorkGuard work;  // the idle exit waits for the answer
};

void on_credentials_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    std::unique_ptr<CredentialsRequest> request{static_cast<CredentialsRequest*>(userdata)};
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    GErrorPtr error{raw};
    if (!reply)
        return request->callback(bus_error_to_errno(error.get()), BusCredentials{});
    GVariantPtr all{g_variant_get_child_value(reply.get(), 0)};
    BusCredentials credentials;
    guint32 id = 0;
    // Every bus knows the uid of a Unix connection; one that does not cannot be authorized.
    if (!g_variant_lookup(all.get(), "UnixUserID", "u", &id))
        return request->callback(-EIO, BusCredentials{});
    credentials.uid = id;
    if (g_variant_lookup(all.get(), "ProcessID", "u", &id))
        credentials.pid = static_cast<pid_t>(id);
    request->callback(0, credentials);
    // After the answer: remembering the credentials is worth no failed call.
    try {
        credentials_cache_add(std::move(request->sender), credentials);
    } catch (...) {
        log_exception();
    }
}

// Runs step for the call and answers it from the result, as a handler's result is answered.
template <typename Step>
void run_pending(PendingCall pending, const Step& step) noexcept {
    BusCall call{pending.invocation.get(), pending.member, pending.userdata, pending.sender_credentials};
    BusError error;
    int r;
    try {
        r = step(call, error);
    } catch (...) {
        r = log_exception();
    }
    if (call.replied()) {
        (void)pending.invocation.release();  // answering consumed our reference
        return;
    }
    if (r < 0)
        return bus_return_error(pending.invocation.release(), r, error);
    if (r != 1) {
        log_error("Method %s returned without an answer.", pending.member->name);
        return bus_return_error(pending.invocation.release(), -EIO, error);
    }
    // Pending: whoever will answer holds its own reference; ours goes with `pending`.
}

}  // namespace

void bus_dispatch_method(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata) noexcept {
    const char* sender = g_dbus_method_invocation_get_sender(invocation.get());
    if (!sender)  // a peer-to-peer connection: no bus to ask
        return bus_call_redispatch(std::move(invocation), member, userdata, std::nullopt);
    if (std::optional<BusCredentials> credentials = credentials_cache_find(sender))
        return bus_call_redispatch(std::move(invocation), member, userdata, credentials);

    std::shared_ptr<CredentialWait> wait;
    try {
        wait = std::make_shared<CredentialWait>();
        GDBusConnection* bus = g_dbus_method_invocation_get_connection(invocation.get());
        wait->member = member;
        wait->userdata = userdata;
        wait->sender = sender;
        wait->invocation = std::move(invocation);
        wait->work.set_on_stop([ref = std::weak_ptr<CredentialWait>{wait}] {
            std::shared_ptr<CredentialWait> w = ref.lock();
            if (w && w->invocation)
                bus_reply_stopping(std::move(w->invocation));
        });
        bus_get_sender_credentials_async(
            bus, sender, [wait](int r, const BusCredentials& credentials) noexcept {
                if (!wait->invocation)
                    return;
                if (r < 0) {
                    // The bus no longer knows a caller that hung up at once: no fault of ours, and any
                    // client could flood the log with it.
                    int level = r == -EHOSTDOWN ? LOG_DEBUG : LOG_ERR;
                    log_full_errno(level, r, "Failed to look up the credentials of %s: %m",
                                   wait->sender.c_str());
                    BusError error;
                    try {
                        bus_error_set_errnof(error, r, "Failed to look up the caller's credentials: %m");
                    } catch (...) {
                        r = log_exception();
                    }
                    return bus_return_error(wait->invocation.release(), r, error);
                }
                bus_call_redispatch(std::move(wait->invocation), wait->member, wait->userdata, credentials);
            });
    } catch (...) {
        // Not handed on yet, or handed on to nobody who will answer: answered here.
        int r = log_exception();
        if (!invocation && wait)
            invocation = std::move(wait->invocation);
        if (invocation)
            bus_return_error(invocation.release(), r);
    }
}

void bus_call_redispatch(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata, std::optional<BusCredentials> sender_credentials) noexcept {
    bus_call_redispatch(PendingCall{std::move(invocation), member, userdata, sender_credentials});
}

void bus_call_redispatch(PendingCall call) noexcept {
    // Nothing is carried out once a stop was asked for, whatever was already queued.
    if (event_exiting())
        return bus_reply_stopping(std::move(call.invocation));
    run_pending(std::move(call),
                [](BusCall& c, BusError& error) { return c.member()->handler(c, c.userdata(), error); });
}

void bus_call_resume(PendingCall call, const BusCallStep& step) noexcept {
    run_pending(std::move(call), step);
}

void bus_get_sender_credentials_async(
    GDBusConnection* bus, const char* sender,
    std::function<void(int result, const BusCredentials& credentials)> callback) {
    if (std::optional<BusCredentials> credentials = credentials_cache_find(sender))
        return callback(0, *credentials);
    auto request = std::make_unique<CredentialsRequest>();
    request->sender = sender;
    request->callback = std::move(callback);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionCredentials", g_variant_new("(s)", sender),
                           G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_credentials_reply, request.release());
}
