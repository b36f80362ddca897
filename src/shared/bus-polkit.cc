// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-polkit.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event-loop.h"
#include "log.h"
#include "macro.h"

namespace {

constexpr const char* POLKIT_NAME = "org.freedesktop.PolicyKit1";
constexpr const char* POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 POLKIT_ALLOW_USER_INTERACTION = 1;
constexpr uid_t UID_NONE = static_cast<uid_t>(-1);

enum class QueryState {
    Waiting,   // for its turn (bus_polkit_take_turn)
    Turn,      // its handler runs now, before asking polkit
    Checking,  // polkit was asked
    Answered,  // result and error hold the answer, for the handler's next run
};

// One method call waiting for its answer. Only the registry owns it; the callbacks hold weak
// references, so an answer that arrives after the registry is gone finds nothing to touch.
struct AuthQuery {
    AuthRegistry* registry = nullptr;
    // Held so that no later message can take the key's address while the entry exists.
    GObjectPtr<GDBusMessage> message;
    GObjectPtr<GDBusMethodInvocation> invocation;
    GObjectPtr<GDBusConnection> connection;  // the one the call came on; polkit is asked there
    const BusMember* member = nullptr;
    void* userdata = nullptr;
    std::optional<BusCredentials> sender_credentials;
    std::string sender;
    unsigned long long arrival = 0;  // orders the turns of one uid
    QueryState state = QueryState::Checking;
    std::string action;
    bool interactive = false;
    std::string cancellation_id;  // polkit forgets a check we no longer wait for by this
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    EventWorkGuard work;  // the idle exit waits for the answer; a stop refuses the call
    int result = 0;       // once answered: > 0 authorized, or a negative errno with error set
    BusError error;
};

using AuthQueryRef = std::weak_ptr<AuthQuery>;

std::optional<uid_t> query_uid(const AuthQuery& q) {
    return q.sender_credentials ? std::optional<uid_t>{q.sender_credentials->uid} : std::nullopt;
}

// Tells us when a caller with pending queries leaves the bus.
struct CallerWatch {
    GObjectPtr<GDBusConnection> connection;
    guint subscription = 0;
};

}  // namespace

struct AuthRegistry {
    std::map<GDBusMessage*, std::shared_ptr<AuthQuery>> queries;
    std::map<std::string, CallerWatch> watches;  // by unique name
    int check_timeout_ms = POLKIT_CHECK_TIMEOUT_MS;
    guint turn_source = 0;  // while calls wait for their turn
    std::optional<uid_t> last_turn_uid;
    unsigned long long arrivals = 0;
};

namespace {

bool registry_holds_sender(const AuthRegistry& registry, std::string_view sender) {
    for (const auto& [key, q] : registry.queries)
        if (q->sender == sender)
            return true;
    return false;
}

void caller_unwatch(AuthRegistry& registry, const std::string& sender) {
    auto it = registry.watches.find(sender);
    if (it == registry.watches.end())
        return;
    g_dbus_connection_signal_unsubscribe(it->second.connection.get(), it->second.subscription);
    registry.watches.erase(it);
}

void query_forget(const std::shared_ptr<AuthQuery>& q) {
    AuthRegistry& registry = *q->registry;
    auto it = registry.queries.find(q->message.get());
    if (it == registry.queries.end() || it->second != q)
        return;
    registry.queries.erase(it);
    if (!registry_holds_sender(registry, q->sender))
        caller_unwatch(registry, q->sender);
}

// A pending check holds the call with its arguments, and a reply that polkitd owes us; the bus lets a
// connection wait for only 128 replies (dbus-daemon's default), and past that no one's check could be
// sent. All callers together stay below that, with room for the daemon's other calls; each user
// gets a share small enough that 16 users at their cap still leave room for the next one, and one
// connection about half of that.
constexpr size_t PENDING_PER_CALLER = 4;
constexpr size_t PENDING_PER_UID = 7;
constexpr size_t PENDING_MAX = 120;
static_assert(16 * PENDING_PER_UID < PENDING_MAX);

bool registry_has_room(const AuthRegistry& registry, std::string_view sender, std::optional<uid_t> uid) {
    if (registry.queries.size() >= PENDING_MAX)
        return false;
    size_t by_sender = 0, by_uid = 0;
    for (const auto& [key, q] : registry.queries) {
        by_sender += q->sender == sender;
        by_uid += uid && query_uid(*q) == uid;
    }
    return by_sender < PENDING_PER_CALLER && by_uid < PENDING_PER_UID;
}

// Tells polkit to drop the check (and any authentication dialog it opened for it). Whether polkit
// heard is of no further interest.
void polkit_cancel_check(const AuthQuery& q) {
    if (q.connection && !g_dbus_connection_is_closed(q.connection.get()))
        g_dbus_connection_call(q.connection.get(), POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE,
                               "CancelCheckAuthorization", g_variant_new("(s)", q.cancellation_id.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// Stops waiting for the answer; polkit is told if it was asked.
void query_cancel(const std::shared_ptr<AuthQuery>& q) {
    if (g_cancellable_is_cancelled(q->cancellable.get()))
        return;
    g_cancellable_cancel(q->cancellable.get());
    if (q->state == QueryState::Checking)
        polkit_cancel_check(*q);
}

// The answer will not be waited for: the call is refused and the query forgotten, so that an
// answer arriving later finds nothing to carry out.
void query_stop(const std::shared_ptr<AuthQuery>& q) {
    query_cancel(q);
    if (q->invocation)
        bus_reply_stopping(std::move(q->invocation));
    query_forget(q);
}

// The caller left the bus: its calls are dropped unanswered, polkit is told, and an answer that
// comes anyway finds nothing to carry out.
void registry_caller_gone(AuthRegistry& registry, std::string_view sender) {
    std::vector<std::shared_ptr<AuthQuery>> gone;
    for (const auto& [key, q] : registry.queries)
        if (q->sender == sender)
            gone.push_back(q);
    for (const std::shared_ptr<AuthQuery>& q : gone) {
        query_cancel(q);
        query_forget(q);
    }
}

void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer userdata) noexcept {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (*new_owner)
        return;
    try {
        registry_caller_gone(*static_cast<AuthRegistry*>(userdata), name);
    } catch (...) {
        log_exception();
    }
}

// Subscribed before polkit is asked, on the same connection: the bus has the match by the time
// polkit looks the caller up, so a caller gone before then fails the check instead.
void caller_watch(AuthRegistry& registry, GDBusConnection* bus, const std::string& sender) {
    if (registry.watches.contains(sender))
        return;
    // Only the bus itself sends as org.freedesktop.DBus; a peer connection has no bus, and no sender.
    bool on_bus = g_dbus_connection_get_flags(bus) & G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION;
    CallerWatch watch{ref_object(bus), 0};
    watch.subscription = g_dbus_connection_signal_subscribe(
        bus, on_bus ? "org.freedesktop.DBus" : nullptr, "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", sender.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &registry,
        nullptr);
    registry.watches.emplace(sender, std::move(watch));
}

// Runs the handler again with the same message; it takes the answer out of the registry.
void query_finish(const std::shared_ptr<AuthQuery>& q, int result) noexcept {
    assert_se(result != 0);
    q->result = result;
    q->state = QueryState::Answered;
    bus_call_redispatch(std::move(q->invocation), q->member, q->userdata, q->sender_credentials);
    // The answer was for that run only: a handler that replied without asking again leaves it here.
    query_forget(q);
}

// polkit could not be asked, or gave no answer we understand: an internal failure, never an
// authorization.
void query_fail(const std::shared_ptr<AuthQuery>& q, const GError* e) {
    int r = bus_error_to_errno(e);
    std::string text = bus_error_message(e, r);
    query_finish(q, bus_error_log_errnof(q->error, r, "Failed to check authorization for %s: %s",
                                         q->action.c_str(), text.c_str()));
}

void on_check_authorization(GObject* source, GAsyncResult* res, gpointer userdata) noexcept {
    std::unique_ptr<AuthQueryRef> ref{static_cast<AuthQueryRef*>(userdata)};
    GError* raw = nullptr;
    // GDBus checks the reply against the type asked for: anything else arrives as an error.
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw)};
    GErrorPtr e{raw};
    std::shared_ptr<AuthQuery> q = ref->lock();
    if (!q || g_cancellable_is_cancelled(q->cancellable.get()))
        return;
    try {
        if (!reply) {
            // polkit may still be showing a dialog for it.
            if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                polkit_cancel_check(*q);
            return query_fail(q, e.get());
        }
        gboolean authorized = FALSE, challenge = FALSE;
        g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, nullptr);
        if (authorized)
            return query_finish(q, 1);
        if (!q->interactive && challenge)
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

void query_check(const std::shared_ptr<AuthQuery>& q, const char* action, bool interactive) {
    // Unique for as long as this process lives, which is all polkit asks of it.
    static unsigned long long next_id = 0;
    q->action = action;
    // The caller may also allow interaction in the message's flags rather than in an argument.
    q->interactive = interactive || (g_dbus_message_get_flags(q->message.get()) &
                                     G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION);
    q->cancellation_id = "vernad-" + std::to_string(++next_id);
    q->state = QueryState::Checking;

    // The bus name, not a pid: a pid can be reused by another process before polkit looks at it.
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(q->sender.c_str()));
    GVariant* parameters =
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, q->action.c_str(), nullptr,
                      q->interactive ? POLKIT_ALLOW_USER_INTERACTION : 0U, q->cancellation_id.c_str());
    auto ref = std::make_unique<AuthQueryRef>(q);
    g_dbus_connection_call(q->connection.get(), POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE,
                           "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
                           G_DBUS_CALL_FLAGS_NONE, q->registry->check_timeout_ms, q->cancellable.get(),
                           on_check_authorization, ref.release());
}

// The next call to take its turn: the uids in turn, in numeric order from the one served last, and
// each uid's calls in the order they came.
std::shared_ptr<AuthQuery> registry_next_turn(const AuthRegistry& registry) {
    auto rank = [&](const AuthQuery& q) {
        uint64_t uid = query_uid(q).value_or(UID_NONE);
        if (registry.last_turn_uid && uid <= *registry.last_turn_uid)
            uid += uint64_t{1} << 32;
        return std::pair{uid, q.arrival};
    };
    std::shared_ptr<AuthQuery> next;
    for (const auto& [key, q] : registry.queries)
        if (q->state == QueryState::Waiting && (!next || rank(*q) < rank(*next)))
            next = q;
    return next;
}

gboolean on_turn(gpointer userdata) noexcept {
    auto& registry = *static_cast<AuthRegistry*>(userdata);
    std::shared_ptr<AuthQuery> q = registry_next_turn(registry);
    if (!q) {
        registry.turn_source = 0;
        return G_SOURCE_REMOVE;
    }
    q->state = QueryState::Turn;
    registry.last_turn_uid = query_uid(*q).value_or(UID_NONE);
    bus_call_redispatch(ref_object(q->invocation.get()), q->member, q->userdata, q->sender_credentials);
    // A handler that answered instead of asking polkit gives the slot back.
    if (q->state == QueryState::Turn)
        query_forget(q);
    return G_SOURCE_CONTINUE;
}

void registry_schedule_turns(AuthRegistry& registry) {
    if (registry.turn_source)
        return;
    // At the priority GDBus dispatches incoming calls at: every call that arrived meanwhile is
    // served before the next turn.
    GSourcePtr source{g_idle_source_new()};
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), on_turn, &registry, nullptr);
    registry.turn_source = g_source_attach(source.get(), nullptr);
}

// A new query for the call, counted against its caller's share; a negative errno with error set
// when the caller has no bus name or holds its share already.
int registry_admit(AuthRegistryPtr& registry, BusCall& call, QueryState state, BusError& error,
                   std::shared_ptr<AuthQuery>& admitted) {
    if (!registry)
        registry = bus_verify_polkit_async_registry_new();
    const char* sender = call.sender();
    if (!sender)
        return bus_error_setf(error, BUS_ERROR_ACCESS_DENIED, "Caller has no bus name, refusing.");
    if (!registry_has_room(*registry, sender, call.sender_uid()))
        return bus_error_setf(error, BUS_ERROR_FAILED, "Too many pending authorization requests");

    auto q = std::make_shared<AuthQuery>();
    q->registry = registry.get();
    q->message = ref_object(call.message());
    q->invocation = ref_object(call.invocation());
    q->connection = ref_object(call.connection());
    q->member = call.member();
    q->userdata = call.userdata();
    q->sender_credentials = call.sender_credentials();
    q->sender = sender;
    q->state = state;
    q->arrival = ++registry->arrivals;
    q->work.set_on_stop([ref = AuthQueryRef{q}] {
        if (std::shared_ptr<AuthQuery> stopped = ref.lock())
            query_stop(stopped);
    });
    registry->queries.emplace(call.message(), q);
    caller_watch(*registry, call.connection(), sender);
    admitted = std::move(q);
    return 0;
}

std::shared_ptr<AuthQuery> registry_find(const AuthRegistryPtr& registry, GDBusMessage* key) {
    if (!registry)
        return nullptr;
    auto it = registry->queries.find(key);
    return it == registry->queries.end() ? nullptr : it->second;
}

}  // namespace

AuthRegistryPtr bus_verify_polkit_async_registry_new(int check_timeout_ms) {
    AuthRegistryPtr registry{std::make_unique<AuthRegistry>().release()};
    registry->check_timeout_ms = check_timeout_ms;
    return registry;
}

void bus_verify_polkit_async_registry_free(AuthRegistry* registry) {
    std::unique_ptr<AuthRegistry> owned{registry};
    if (!owned)
        return;
    if (owned->turn_source)
        g_source_remove(owned->turn_source);
    for (const auto& [sender, watch] : owned->watches)
        g_dbus_connection_signal_unsubscribe(watch.connection.get(), watch.subscription);
    // The callbacks of cancelled checks still run later; their weak references are expired by then.
    for (const auto& [key, q] : owned->queries)
        query_cancel(q);
}

int bus_verify_polkit_async(BusCall& call, const char* action, bool interactive, AuthRegistryPtr& registry,
                            BusError& error) {
    assert_se(action);
    // The bus tells us the sender's uid, not its capability set: uid 0 is taken to hold them all.
    std::optional<uid_t> uid = call.sender_uid();
    if (uid && *uid == 0)
        return 1;

    std::shared_ptr<AuthQuery> q = registry_find(registry, call.message());
    if (!q) {
        int r = registry_admit(registry, call, QueryState::Checking, error, q);
        if (r < 0)
            return r;
        query_check(q, action, interactive);
        return 0;
    }
    switch (q->state) {
        case QueryState::Turn:
            query_check(q, action, interactive);
            return 0;
        case QueryState::Waiting:
        case QueryState::Checking:
            return 0;
        case QueryState::Answered:
            break;
    }
    // One answer per message; a handler asks for one action only.
    assert_se(q->action == action);
    error = q->error;
    int r = q->result;
    query_forget(q);
    return r;
}

int bus_polkit_take_turn(BusCall& call, AuthRegistryPtr& registry, BusError& error) {
    std::optional<uid_t> uid = call.sender_uid();
    if (uid && *uid == 0)
        return BUS_TURN_NOW;

    std::shared_ptr<AuthQuery> q = registry_find(registry, call.message());
    if (!q) {
        int r = registry_admit(registry, call, QueryState::Waiting, error, q);
        if (r < 0)
            return r;
        registry_schedule_turns(*registry);
        return BUS_TURN_WAIT;
    }
    switch (q->state) {
        case QueryState::Waiting:
            return BUS_TURN_WAIT;
        case QueryState::Turn:
            return BUS_TURN_NOW;
        case QueryState::Checking:
        case QueryState::Answered:
            break;
    }
    return BUS_TURN_DONE;
}
