#include "bus-polkit.h"

#include <polkit/polkit.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "event-loop.h"
#include "log.h"
#include "macro.h"

namespace {

// One method call waiting for its answer. Only the registry owns it; the callbacks hold weak
// references, so an answer that arrives after the registry is gone finds nothing to touch.
struct AuthQuery {
    AuthRegistry* registry = nullptr;
    // Held so that no later message can take the key's address while the entry exists.
    GObjectPtr<GDBusMessage> message;
    GObjectPtr<GDBusMethodInvocation> invocation;
    const BusMember* member = nullptr;
    void* userdata = nullptr;
    std::optional<uid_t> sender_uid;
    std::string sender;
    std::string action;
    bool interactive = false;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    EventWorkGuard work;  // the idle exit waits for the answer; a stop refuses the call
    int result = 0;       // 0 while pending; then > 0 authorized, or a negative errno with error set
    BusError error;
};

using AuthQueryRef = std::weak_ptr<AuthQuery>;

}  // namespace

struct AuthRegistry {
    std::map<GDBusMessage*, std::shared_ptr<AuthQuery>> queries;
    GObjectPtr<PolkitAuthority> authority;  // fetched once, without blocking
};

namespace {

// A pending check holds the call with its arguments, and a reply that polkitd owes us; the bus lets a
// connection wait for only so many replies (128 by default), and past that no one's check could be
// sent. So each caller, and each user however many connections it opens, gets a share well below
// that, and all callers together no more than a bounded number.
constexpr size_t PENDING_PER_CALLER = 8;
constexpr size_t PENDING_PER_UID = 16;
constexpr size_t PENDING_MAX = 64;

bool registry_has_room(const AuthRegistry& registry, std::string_view sender, std::optional<uid_t> uid) {
    if (registry.queries.size() >= PENDING_MAX)
        return false;
    size_t by_sender = 0, by_uid = 0;
    for (const auto& [key, q] : registry.queries) {
        by_sender += q->sender == sender;
        by_uid += uid && q->sender_uid == uid;
    }
    return by_sender < PENDING_PER_CALLER && by_uid < PENDING_PER_UID;
}

// Runs the handler again with the same message; it takes the answer out of the registry.
void query_finish(const std::shared_ptr<AuthQuery>& q, int result) noexcept {
    assert_se(result != 0);
    q->result = result;
    bus_call_redispatch(std::move(q->invocation), q->member, q->userdata, q->sender_uid);

    // The answer was for that run only: a handler that replied without asking again leaves it here.
    std::map<GDBusMessage*, std::shared_ptr<AuthQuery>>& queries = q->registry->queries;
    auto it = queries.find(q->message.get());
    if (it != queries.end() && it->second == q)
        queries.erase(it);
}

// The answer will not be waited for: the call is refused and the query forgotten, so that an
// answer arriving later finds nothing to carry out.
void query_stop(const std::shared_ptr<AuthQuery>& q) {
    g_cancellable_cancel(q->cancellable.get());
    if (q->invocation)
        bus_reply_stopping(std::move(q->invocation));
    std::map<GDBusMessage*, std::shared_ptr<AuthQuery>>& queries = q->registry->queries;
    auto it = queries.find(q->message.get());
    if (it != queries.end() && it->second == q)
        queries.erase(it);
}

// polkit could not be asked: an internal failure, never an authorization.
void query_fail(const std::shared_ptr<AuthQuery>& q, const GError* e) {
    int r = bus_error_to_errno(e);
    std::string text = bus_error_message(e, r);
    log_error_errno(r, "Failed to check authorization for %s: %s", q->action.c_str(), text.c_str());
    query_finish(q, bus_error_set_errnof(q->error, r, "Failed to check authorization for %s: %s",
                                         q->action.c_str(), text.c_str()));
}

void on_check_authorization(GObject* source, GAsyncResult* res, gpointer userdata) noexcept {
    std::unique_ptr<AuthQueryRef> ref{static_cast<AuthQueryRef*>(userdata)};
    GError* raw = nullptr;
    GObjectPtr<PolkitAuthorizationResult> answer{
        polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), res, &raw)};
    GErrorPtr e{raw};
    std::shared_ptr<AuthQuery> q = ref->lock();
    if (!q)
        return;
    try {
        if (!answer)
            return query_fail(q, e.get());
        if (polkit_authorization_result_get_is_authorized(answer.get()))
            return query_finish(q, 1);
        if (!q->interactive && polkit_authorization_result_get_is_challenge(answer.get()))
            return query_finish(
                q, bus_error_setf(q->error, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                                  "Interactive authentication required for %s.", q->action.c_str()));
        query_finish(q, bus_error_setf(q->error, BUS_ERROR_ACCESS_DENIED, "Not authorized to perform %s.",
                                       q->action.c_str()));
    } catch (...) {
        // The call is not left waiting: its handler runs again and answers with the error.
        q->error = BusError{};
        query_finish(q, log_exception());
    }
}

void query_check(const std::shared_ptr<AuthQuery>& q) {
    // The bus name, not a pid: a pid can be reused by another process before polkit looks at it.
    GObjectPtr<PolkitSubject> subject{polkit_system_bus_name_new(q->sender.c_str())};
    PolkitCheckAuthorizationFlags flags = q->interactive
                                              ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                              : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE;
    auto ref = std::make_unique<AuthQueryRef>(q);
    polkit_authority_check_authorization(q->registry->authority.get(), subject.get(), q->action.c_str(),
                                         nullptr, flags, q->cancellable.get(), on_check_authorization,
                                         ref.release());
}

void on_authority(GObject*, GAsyncResult* res, gpointer userdata) noexcept {
    std::unique_ptr<AuthQueryRef> ref{static_cast<AuthQueryRef*>(userdata)};
    GError* raw = nullptr;
    GObjectPtr<PolkitAuthority> authority{polkit_authority_get_finish(res, &raw)};
    GErrorPtr e{raw};
    std::shared_ptr<AuthQuery> q = ref->lock();
    if (!q)
        return;
    try {
        if (!authority)
            return query_fail(q, e.get());
        if (!q->registry->authority)
            q->registry->authority = std::move(authority);
        query_check(q);
    } catch (...) {
        q->error = BusError{};
        query_finish(q, log_exception());
    }
}

}  // namespace

void bus_verify_polkit_async_registry_free(AuthRegistry* registry) {
    std::unique_ptr<AuthRegistry> owned{registry};
    if (!owned)
        return;
    // The callbacks of cancelled checks still run later; their weak references are expired by then.
    for (const auto& [key, q] : owned->queries)
        g_cancellable_cancel(q->cancellable.get());
}

int bus_verify_polkit_async(BusCall& call, const char* action, bool interactive, AuthRegistryPtr& registry,
                            BusError& error) {
    assert_se(action);
    // The bus tells us the sender's uid, not its capability set: uid 0 is taken to hold them all.
    std::optional<uid_t> uid = call.sender_uid();
    if (uid && *uid == 0)
        return 1;

    if (!registry)
        registry.reset(std::make_unique<AuthRegistry>().release());

    GDBusMessage* key = call.message();
    auto it = registry->queries.find(key);
    if (it != registry->queries.end()) {
        std::shared_ptr<AuthQuery> q = it->second;
        if (q->result == 0)
            return 0;
        // One answer per message; a handler asks for one action only.
        assert_se(q->action == action);
        registry->queries.erase(it);
        error = q->error;
        return q->result;
    }

    const char* sender = call.sender();
    if (!sender)
        return bus_error_setf(error, BUS_ERROR_ACCESS_DENIED, "Caller has no bus name, refusing.");

    if (!registry_has_room(*registry, sender, uid))
        return bus_error_setf(error, BUS_ERROR_FAILED, "Too many pending authorization requests");

    auto q = std::make_shared<AuthQuery>();
    q->registry = registry.get();
    q->message = ref_object(key);
    q->invocation = ref_object(call.invocation());
    q->member = call.member();
    q->userdata = call.userdata();
    q->sender_uid = uid;
    q->sender = sender;
    q->action = action;
    q->interactive = interactive;
    q->work.set_on_stop([ref = AuthQueryRef{q}] {
        if (std::shared_ptr<AuthQuery> stopped = ref.lock())
            query_stop(stopped);
    });
    registry->queries.emplace(key, q);

    if (registry->authority) {
        query_check(q);
        return 0;
    }
    auto authority_ref = std::make_unique<AuthQueryRef>(q);
    polkit_authority_get_async(q->cancellable.get(), on_authority, authority_ref.release());
    return 0;
}
