// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bus-call.h"
#include "bus-dispatch.h"
#include "bus-error.h"
#include "bus-members.h"
#include "bus-object.h"
#include "bus-polkit.h"
#include "bus-queue.h"
#include "event-loop.h"
#include "glib-ptr.h"
#include "test-helpers.h"

// Fault injection: while armed, the allocation that brings the count to zero fails. Our code
// allocates through operator new, GLib through malloc, so only our code is hit.
namespace {
// Negative means disarmed. With 2, two allocations succeed and the third throws. Thread-local, so
// that GDBus's worker thread neither uses up the count nor gets hit by it.
thread_local long allocations_until_failure = -1;
// Set only by an injected failure. The last test reads it to learn whether its count was still
// within the number of allocations made.
thread_local bool allocation_failed = false;
}  // namespace

// Replaces the global operator for the whole test program. The default array and nothrow forms
// call it too, so they are counted as well.
void* operator new(std::size_t size) {
    // The decrement runs only while the count is not negative, so a disarmed count stays put. The
    // failing allocation itself leaves -1 behind: one arming gives one failure, and the code
    // handling it can allocate again.
    if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) {
        allocation_failed = true;
        throw std::bad_alloc{};
    }
    // malloc(0) may return null, which would pass for lack of memory, while operator new owes a
    // non-null pointer even for size 0.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    // Real exhaustion throws as well but leaves allocation_failed alone, since it was not
    // injected.
    throw std::bad_alloc{};
}

// Not inlined: seen next to a new-expression, free() would look like a mismatch to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    // Must pair with the malloc above. free takes null, as operator delete has to.
    std::free(p);
}

// The sized form, which the compiler may call when it knows the size of the object. free needs no
// size, so it is ignored.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

// The method dispatch over a peer-to-peer connection: the test is the client, and also plays the
// bus daemon the dispatch asks for the caller's credentials, and polkit, asked on the same connection.
namespace {

constexpr const char* PATH = "/org/example/Test";
constexpr const char* INTERFACE = "org.example.Test";

// What the handlers saw, reset for each test.
struct Seen {
    std::vector<std::optional<uid_t>> uids;
    std::vector<std::optional<pid_t>> pids;
    std::vector<std::string> callers;  // as the log names them
    std::vector<GDBusMessage*> messages;
    GObjectPtr<GDBusMethodInvocation> parked;  // the call "Wait" left pending
    AuthRegistryPtr registry;
    std::vector<std::optional<uid_t>> work;  // the callers whose "Costly" work ran, in turn
    std::vector<std::string> changes;        // the runs of "Change"
};
Seen seen;
std::optional<BusCallQueue> queue;

int method_record(BusCall& call, void*, BusError&) {
    seen.uids.push_back(call.sender_uid());
    if (call.sender_credentials())
        seen.pids.push_back(call.sender_credentials()->pid);
    seen.callers.push_back(call.caller_for_log());
    seen.messages.push_back(call.message());
    return call.reply_empty();
}

// "" fails with the errno given, else with that error name.
int method_fail(BusCall& call, void*, BusError& error) {
    // string_arg gives no value for an empty string; the EROFS case below depends on that.
    std::optional<std::string> name = call.string_arg(0);
    if (!name)
        return -EROFS;
    // The result of bus_error_setf becomes the handler's own result. With the name
    // BUS_ERROR_INVALID_ARGS the client reads "Refused: test.".
    return bus_error_setf(error, name->c_str(), "Refused: %s.", "test");
}

// Breaks the handler contract on purpose. The test expects the dispatch to answer with an
// input/output error rather than leave the client waiting.
int method_forget(BusCall&, void*, BusError&) {
    return 0;  // neither an answer nor an error
}

// Pending on its first run, answered on the run after it was dispatched again.
int method_wait(BusCall& call, void*, BusError&) {
    // Recorded before the size is checked, so the size tells the runs apart: 1 on the first, 2 on
    // the one after the redispatch. This needs an empty list at the start of the test.
    seen.messages.push_back(call.message());
    if (seen.messages.size() == 1) {
        // The reference kept here is the one a test later moves into bus_call_redispatch.
        seen.parked = ref_object(call.invocation());
        // A positive result tells the dispatch that the answer comes later; 0 would claim that a
        // reply was sent.
        return 1;
    }
    return call.reply_empty();
}

// Runs twice when polkit has to be asked: the first run starts the check and reports the call as
// pending, the second finds the outcome and replies or fails. For root a single run is enough.
int method_authorize(BusCall& call, void*, BusError& error) {
    seen.messages.push_back(call.message());
    // A negative result refuses, 0 means that the check is still under way, and a positive one
    // lets the handler go on. The interactive argument of the call arrives at polkit as the flags
    // value 1 or 0.
    int r = bus_verify_polkit_async(call, "org.example.test", call.bool_arg(0), seen.registry, error);
    if (r < 0)
        return r;
    if (r == 0)
        return 1;
    return call.reply_empty();
}

// Work before polkit in the caller's turn, as the keymap compile check does.
int method_costly(BusCall& call, void*, BusError& error) {
    seen.messages.push_back(call.message());
    int r = bus_polkit_take_turn(call, seen.registry, error);
    if (r < 0)
        return r;
    if (r == BUS_TURN_WAIT)
        return 1;
    if (r == BUS_TURN_NOW)
        seen.work.push_back(call.sender_uid());
    r = bus_verify_polkit_async(call, "org.example.test", false, seen.registry, error);
    if (r < 0)
        return r;
    if (r == 0)
        return 1;
    return call.reply_empty();
}

// A change that takes its turn and then waits, parked, until the test resumes it.
int method_change(BusCall& call, void*, BusError&) {
    std::string tag = *call.string_arg(0);
    seen.changes.push_back(tag + (queue->runs(call) ? " again" : ""));
    if (!queue->take(call))
        return 1;
    queue->park(call, [tag](BusCall& c, int result, BusError&) {
        seen.changes.push_back(tag + " resumed with " + std::to_string(result));
        return c.reply_empty();
    });
    return 1;
}

int property_get_value(GDBusConnection*, const char*, const char*, const char*, BusReply& reply, void*,
                       BusError&) {
    // A hundred characters do not fit the buffer inside std::string, so building the value
    // allocates and gives the allocation test something to fail here.
    return reply.append(std::string(100, 'v'));
}

const BusMember test_members[] = {
    bus_property("Value", "s", property_get_value, 0),
    bus_method("Record", "", {}, method_record),
    bus_method("Fail", "s", {"name"}, method_fail),
    bus_method("Forget", "", {}, method_forget),
    bus_method("Wait", "", {}, method_wait),
    bus_method("Authorize", "b", {"interactive"}, method_authorize),
    bus_method("Costly", "", {}, method_costly),
    bus_method("Change", "s", {"tag"}, method_change),
};
const BusObjectImplementation test_object = {PATH, INTERFACE, test_members, std::size(test_members)};

// The pointer leads into the static table and stays valid. An unknown name gives nullptr, and
// properties are found as well as methods.
const BusMember* member_named(const char* name) {
    for (const BusMember& m : test_members)
        if (std::string_view{m.name} == name)
            return &m;
    return nullptr;
}

// The part of the bus daemon the dispatch talks to.
struct FakeBus {
    std::map<std::string, uid_t> uids;
    std::map<std::string, pid_t> pids;  // a bus may not know them
    // Counts unanswered lookups too: tests use it both to prove that a uid was remembered and to
    // wait until a lookup has arrived.
    int lookups = 0;
    bool answer = true;  // false: the lookup is never answered
    std::string unknown_error = "org.freedesktop.DBus.Error.NameHasNoOwner";  // for names not in uids
    std::vector<GObjectPtr<GDBusMethodInvocation>> unanswered;
};

void on_bus_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer userdata) noexcept {
    auto& bus = *static_cast<FakeBus*>(userdata);
    bus.lookups++;
    if (!bus.answer) {
        bus.unanswered.emplace_back(invocation);
        return;
    }
    const char* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    auto it = bus.uids.find(name);
    if (it == bus.uids.end())
        return g_dbus_method_invocation_return_dbus_error(invocation, bus.unknown_error.c_str(), "Refused.");
    GVariantBuilder credentials;
    g_variant_builder_init(&credentials, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&credentials, "{sv}", "UnixUserID", g_variant_new_uint32(it->second));
    if (auto pid = bus.pids.find(name); pid != bus.pids.end())
        g_variant_builder_add(&credentials, "{sv}", "ProcessID",
                              g_variant_new_uint32(static_cast<guint32>(pid->second)));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &credentials));
}

// No property getter or setter, as the interface registered with it declares no properties.
const GDBusInterfaceVTable bus_vtable = {on_bus_call, nullptr, nullptr, {}};

// The dispatch remembers the uids of unique names for the life of the process, as the bus never
// hands one out twice; so does this, also when tests repeat.
std::string new_unique_name() {
    // Static, so the count goes on across tests and repeats: :1.100, then :1.101 and so on.
    static unsigned next = 100;
    return ":1." + std::to_string(next++);
}

// polkit as the daemon finds it on its bus, here at the other end of the peer connection.
struct FakePolkit {
    // "yes", "no", "challenge"; "error" (polkit fails), "missing" (nobody owns its name), "garbage"
    // (a reply of another type); "hang" (no answer until cancelled)
    std::string answer = "yes";
    // For example "system-bus-name :1.100 org.example.test 0 1": no details, interactive.
    std::vector<std::string> checks;  // "<subject kind> <subject name> <action> <details> <flags>"
    // In the order the checks arrived. cancelled is in the order of the cancellations, and the
    // stop test compares the two lists as they are.
    std::vector<std::string> cancellation_ids;
    std::vector<std::string> cancelled;
    std::vector<GObjectPtr<GDBusMethodInvocation>> unanswered;
};

// Serves both methods of the interface. Whatever is not a cancellation is unpacked as
// CheckAuthorization, which holds because the XML declares just these two.
void on_polkit_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer userdata) noexcept {
    auto& polkit = *static_cast<FakePolkit*>(userdata);
    if (std::string_view{method} == "CancelCheckAuthorization") {
        const char* id = nullptr;
        g_variant_get(parameters, "(&s)", &id);
        polkit.cancelled.emplace_back(id);
        // The method has no out arguments, so a null value stands for the empty reply.
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    const char* kind = nullptr;
    GVariant* raw_subject = nullptr;
    const char* action = nullptr;
    GVariant* raw_details = nullptr;
    guint32 flags = 0;
    const char* id = nullptr;
    // The & strings are borrowed from parameters, but the @ values come back as new references,
    // which the two GVariantPtr below release.
    g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &raw_subject, &action, &raw_details, &flags,
                  &id);
    GVariantPtr subject_details{raw_subject}, details{raw_details};
    const char* name = nullptr;
    // name stays null when the subject has no string under that key, and the record then shows
    // "?".
    g_variant_lookup(subject_details.get(), "name", "&s", &name);
    polkit.checks.push_back(std::string{kind} + " " + (name ? name : "?") + " " + action + " " +
                            std::to_string(g_variant_n_children(details.get())) + " " +
                            std::to_string(flags));
    polkit.cancellation_ids.emplace_back(id);

    const std::string& answer = polkit.answer;
    if (answer == "hang") {
        polkit.unanswered.emplace_back(invocation);
        return;
    }
    if (answer == "error")
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.PolicyKit1.Error.Failed", "Action is not registered");
    if (answer == "missing")
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.ServiceUnknown",
            "The name org.freedesktop.PolicyKit1 was not provided by any .service files");
    if (answer == "garbage") {
        // Past GDBus's own check of what we return.
        GObjectPtr<GDBusMethodInvocation> owned{invocation};
        // The reply is built by hand from the call, which gives it the serial the other end
        // matches on. Sending a message does not consume the invocation as the return functions
        // do, so owned has to release it.
        GObjectPtr<GDBusMessage> reply{
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation))};
        // A string where the interface declares (bba{ss}): the caller has to cope with a reply of
        // the wrong type.
        g_dbus_message_set_body(reply.get(), g_variant_new("(s)", "yes"));
        g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply.get(),
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        return;
    }
    GVariantBuilder result_details;
    // The type is spelled out because an empty array has no element to take it from.
    g_variant_builder_init(&result_details, G_VARIANT_TYPE("a{ss}"));
    // The booleans are "authorized" and "challenge": "yes" gives true, false; "challenge" gives
    // false, true; "no" gives false, false. g_variant_new ends and clears the builder, so no
    // cleanup follows.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("((bba{ss}))", answer == "yes", answer == "challenge", &result_details));
}

const GDBusInterfaceVTable polkit_vtable = {on_polkit_call, nullptr, nullptr, {}};

// GDBus checks incoming arguments and returned values against these types, so they must match the
// format strings in on_polkit_call.
constexpr const char* FAKE_POLKIT_XML =
    "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'><arg type='(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{ss}' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='(bba{ss})' direction='out'/></method>"
    "<method name='CancelCheckAuthorization'><arg type='s' direction='in'/></method>"
    "</interface></node>";

struct Answer {
    // Look at this first: an empty error_name means success only once done is true.
    bool done = false;
    std::string error_name;  // empty for a method return
    std::string error_message;
};

class PeerDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        seen = Seen{};
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        GCharPtr guid{g_dbus_generate_guid()};
        Pending server_end, client_end;
        connect(fds[0], guid.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, server_end);
        connect(fds[1], nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, client_end);
        while (!server_end.done || !client_end.done)
            g_main_context_iteration(nullptr, TRUE);
        server_.reset(server_end.connection);
        client_.reset(client_end.connection);
        ASSERT_TRUE(server_ && client_);
        ASSERT_EQ(bus_add_implementation(server_.get(), test_object, nullptr), 0);

        GDBusNodeInfoPtr info{g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.DBus'><method name='GetConnectionCredentials'>"
            "<arg type='s' direction='in'/><arg type='a{sv}' direction='out'/></method></interface></node>",
            nullptr)};
        ASSERT_NE(
            g_dbus_connection_register_object(client_.get(), "/org/freedesktop/DBus", info->interfaces[0],
                                              &bus_vtable, &bus_, nullptr, nullptr),
            0U);
        GDBusNodeInfoPtr polkit_info{g_dbus_node_info_new_for_xml(FAKE_POLKIT_XML, nullptr)};
        ASSERT_NE(g_dbus_connection_register_object(client_.get(), "/org/freedesktop/PolicyKit1/Authority",
                                                    polkit_info->interfaces[0], &polkit_vtable, &polkit_,
                                                    nullptr, nullptr),
                  0U);
    }

    void TearDown() override {
        // Releases a parked invocation and the registry while the connections are still open.
        seen = Seen{};
        g_dbus_connection_close_sync(client_.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(server_.get(), nullptr, nullptr);
        // Runs what closing has queued while the fixture's members still exist, and leaves the
        // default main context empty for the next test.
        while (g_main_context_iteration(nullptr, FALSE))
            ;
    }

    // Sends the call, as from sender when one is given, and runs the loop until it is answered.
    Answer call(const char* method, GVariant* parameters = nullptr, const char* sender = nullptr) {
        Answer answer;
        send(method, parameters, sender, answer);
        run_until(answer);
        return answer;
    }

    // Starts the call and returns at once. The answer is written through a raw pointer, so it must
    // stay in place until done is set. A floating parameters value is taken over by the message
    // and cannot be sent a second time.
    void send(const char* method, GVariant* parameters, const char* sender, Answer& answer,
              const char* interface = INTERFACE) {
        // No destination name: a peer connection has no bus to route by.
        GObjectPtr<GDBusMessage> m{g_dbus_message_new_method_call(nullptr, PATH, interface, method)};
        if (parameters)
            g_dbus_message_set_body(m.get(), parameters);
        // On a real bus the daemon fills in the sender. Here it is set by hand, and the dispatch
        // takes it for the caller's name.
        if (sender)
            g_dbus_message_set_sender(m.get(), sender);
        // After 5000 ms GDBus gives up, and on_reply reports "<no reply>". That limit is what ends
        // run_until when a call is never answered.
        g_dbus_connection_send_message_with_reply(client_.get(), m.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                  5000, nullptr, nullptr, on_reply, &answer);
    }

    static void run_until(const Answer& answer) {
        while (!answer.done)
            g_main_context_iteration(nullptr, TRUE);
    }

    // Runs what is ready without waiting.
    static void settle() {
        // A fixed number of turns that do not block, enough for follow-up work queued by earlier
        // turns. Tests use it to show that something did not happen.
        for (int i = 0; i < 100; i++)
            g_main_context_iteration(nullptr, FALSE);
    }

    // The calls still pending at polkit, answered yes.
    void polkit_answer_yes() {
        for (GObjectPtr<GDBusMethodInvocation>& invocation : polkit_.unanswered) {
            GVariantBuilder result_details;
            g_variant_builder_init(&result_details, G_VARIANT_TYPE("a{ss}"));
            g_dbus_method_invocation_return_value(invocation.release(),
                                                  g_variant_new("((bba{ss}))", TRUE, FALSE, &result_details));
        }
        polkit_.unanswered.clear();
    }

    // The bus's word that a caller is gone.
    void name_lost(const std::string& name) {
        g_dbus_connection_emit_signal(client_.get(), nullptr, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameOwnerChanged",
                                      g_variant_new("(sss)", name.c_str(), name.c_str(), ""), nullptr);
    }

    FakeBus bus_;
    FakePolkit polkit_;
    // For calls that may outlive a test's scope unanswered: replies that come in the teardown land here.
    std::deque<Answer> answers_;
    GObjectPtr<GDBusConnection> server_;
    GObjectPtr<GDBusConnection> client_;

private:
    // Filled in by the callback in connect. It lives on SetUp's stack, which waits for both ends
    // before it goes on.
    struct Pending {
        GDBusConnection* connection = nullptr;
        bool done = false;
    };

    static void connect(int fd, const char* guid, GDBusConnectionFlags flags, Pending& pending) {
        // The socket takes over fd and closes it.
        GObjectPtr<GSocket> socket{g_socket_new_from_fd(fd, nullptr)};
        ASSERT_TRUE(socket);
        GObjectPtr<GSocketConnection> stream{g_socket_connection_factory_create_connection(socket.get())};
        // The connection holds its own reference to the stream, so the local pointer may let go on
        // return.
        g_dbus_connection_new(
            G_IO_STREAM(stream.get()), guid, flags, nullptr, nullptr,
            [](GObject*, GAsyncResult* res, gpointer p) {
                auto& end = *static_cast<Pending*>(p);
                end.connection = g_dbus_connection_new_finish(res, nullptr);
                end.done = true;
            },
            &pending);
    }

    static void on_reply(GObject* source, GAsyncResult* res, gpointer p) {
        allocations_until_failure = -1;  // the client's own bookkeeping is not under test
        auto& answer = *static_cast<Answer*>(p);
        GObjectPtr<GDBusMessage> reply{
            g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, nullptr)};
        // Set before the early returns, so run_until ends however the call went.
        answer.done = true;
        if (!reply) {
            answer.error_name = "<no reply>";
            return;
        }
        // An error reply arrives here as an ordinary message and not as a failed finish, so its
        // type has to be checked.
        if (g_dbus_message_get_message_type(reply.get()) != G_DBUS_MESSAGE_TYPE_ERROR)
            return;
        answer.error_name = g_dbus_message_get_error_name(reply.get());
        GVariant* body = g_dbus_message_get_body(reply.get());
        // An error may have another body or none; error_message then stays empty.
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            GVariantPtr text{g_variant_get_child_value(body, 0)};
            answer.error_message = g_variant_get_string(text.get(), nullptr);
        }
    }
};

TEST_F(PeerDispatch, CallWithoutSenderRunsAtOnceWithoutUid) {
    Answer a = call("Record");
    EXPECT_EQ(a.error_name, "");
    ASSERT_EQ(seen.uids.size(), 1U);
    EXPECT_EQ(seen.uids[0], std::nullopt);
    EXPECT_EQ(bus_.lookups, 0);
}

TEST_F(PeerDispatch, HandlerRunsWithTheCredentialsTheBusGaveOnceAndRemembers) {
    const std::string name = new_unique_name();
    bus_.uids[name] = 1000;
    bus_.pids[name] = getpid();
    EXPECT_EQ(call("Record", nullptr, name.c_str()).error_name, "");
    EXPECT_EQ(call("Record", nullptr, name.c_str()).error_name, "");
    EXPECT_EQ(seen.uids, (std::vector<std::optional<uid_t>>{1000, 1000}));
    EXPECT_EQ(seen.pids, (std::vector<std::optional<pid_t>>{getpid(), getpid()}));
    EXPECT_EQ(bus_.lookups, 1);
    // The command name is the kernel's, read when asked; the caller chose it, so its quotes and
    // backslashes cannot end the field.
    char own_name[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, own_name), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "c\" pid=1 \\"), 0);
    EXPECT_EQ(call("Record", nullptr, name.c_str()).error_name, "");
    ASSERT_EQ(prctl(PR_SET_NAME, own_name), 0);
    EXPECT_EQ(seen.callers.back(),
              "uid=1000 pid=" + std::to_string(getpid()) + " comm=\"c\\x22 pid=1 \\x5c\"");

    // Without a pid from the bus, the caller still has its uid; without a bus, nothing is known.
    const std::string other = new_unique_name();
    bus_.uids[other] = 1001;
    EXPECT_EQ(call("Record", nullptr, other.c_str()).error_name, "");
    EXPECT_EQ(seen.uids.back(), 1001U);
    EXPECT_EQ(seen.pids.back(), std::nullopt);
    EXPECT_EQ(seen.callers.back(), "uid=1001");
    EXPECT_EQ(call("Record").error_name, "");
    EXPECT_EQ(seen.callers.back(), "unknown");
}

// A caller gone before the lookup is any client's to make, so it is no error in the log; a bus
// that fails otherwise is.
TEST_F(PeerDispatch, CallerTheBusCannotNameIsRefusedWithoutRunningTheHandler) {
    struct Case {
        const char* bus_error;
        const char* error_name;
        const char* error_message;
        bool logged;
    } cases[] = {
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "System.Error.EHOSTDOWN",
         "Failed to look up the caller's credentials: Host is down", false},
        {"org.freedesktop.DBus.Error.LimitsExceeded", "org.freedesktop.DBus.Error.IOError",
         "Failed to look up the caller's credentials: Input/output error", true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.bus_error);
        bus_.unknown_error = t.bus_error;
        // A fresh name, so nothing kept from the case before can answer for this one.
        const std::string name = new_unique_name();
        StderrCapture log;
        Answer a = call("Record", nullptr, name.c_str());
        std::string text = log.finish();
        EXPECT_EQ(a.error_name, t.error_name);
        EXPECT_EQ(a.error_message, t.error_message);
        bool logged = text.find("Failed to look up the credentials of " + name) != std::string::npos;
        EXPECT_EQ(logged, t.logged) << text;
        EXPECT_TRUE(seen.uids.empty());
    }
}

TEST_F(PeerDispatch, HandlerResultsBecomeErrors) {
    // The parameters are floating values, each used up by the single call made with it.
    struct Case {
        const char* method;
        GVariant* parameters;
        const char* name;
        const char* message;
    } cases[] = {
        {"Fail", g_variant_new("(s)", ""), "System.Error.EROFS", "Read-only file system"},
        {"Fail", g_variant_new("(s)", BUS_ERROR_INVALID_ARGS), BUS_ERROR_INVALID_ARGS, "Refused: test."},
        {"Forget", nullptr, "org.freedesktop.DBus.Error.IOError", "Input/output error"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.method);
        Answer a = call(t.method, t.parameters);
        EXPECT_EQ(a.error_name, t.name);
        EXPECT_EQ(a.error_message, t.message);
    }
}

// The daemon's objects share no member name; a second interface on the test object does.
TEST_F(PeerDispatch, CallWithoutInterfaceNeedsAMemberOnlyOneInterfaceHas) {
    static const BusMember other_members[] = {
        bus_property("Value", "s", property_get_value, 0),
        bus_method("Record", "", {}, method_record),
    };
    static const BusObjectImplementation other = {PATH, "org.example.Other", other_members,
                                                  std::size(other_members)};
    ASSERT_EQ(bus_add_implementation(server_.get(), other, nullptr), 0);
    constexpr const char* properties = "org.freedesktop.DBus.Properties";
    const std::string ambiguous = "More than one interface of /org/example/Test has ";
    struct Case {
        const char* interface;
        const char* method;
        GVariant* parameters;
        const char* name;
        std::string message;
    } cases[] = {
        {nullptr, "Record", nullptr, BUS_ERROR_INVALID_ARGS,
         ambiguous + "the method Record; the call must name one."},
        {nullptr, "Fail", g_variant_new("(s)", ""), "System.Error.EROFS", "Read-only file system"},
        {properties, "Get", g_variant_new("(ss)", "", "Value"), BUS_ERROR_INVALID_ARGS,
         ambiguous + "the property Value; the call must name one."},
        {properties, "GetAll", g_variant_new("(s)", ""), BUS_ERROR_INVALID_ARGS,
         ambiguous + "properties; the call must name one."},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.method);
        Answer a;
        send(t.method, t.parameters, nullptr, a, t.interface);
        run_until(a);
        EXPECT_EQ(a.error_name, t.name);
        EXPECT_EQ(a.error_message, t.message);
    }
    EXPECT_TRUE(seen.messages.empty());
}

TEST_F(PeerDispatch, PendingCallRunsAgainWithTheSameMessageAndIsAnswered) {
    Answer a;
    send("Wait", nullptr, nullptr, a);
    while (!seen.parked)
        g_main_context_iteration(nullptr, TRUE);
    // Gives a premature answer the chance to arrive, so that done being false really shows a
    // pending call.
    settle();
    EXPECT_FALSE(a.done);

    // The test does by hand what an asynchronous step would do on completion: it gives back the
    // reference with the same member. There is no uid because the call had no sender.
    bus_call_redispatch(std::move(seen.parked), member_named("Wait"), nullptr, std::nullopt);
    run_until(a);
    EXPECT_EQ(a.error_name, "");
    ASSERT_EQ(seen.messages.size(), 2U);
    EXPECT_EQ(seen.messages[0], seen.messages[1]);
}

TEST_F(PeerDispatch, StopRefusesWhatIsPendingOrQueued) {
    EventPtr event;
    ASSERT_EQ(event_default(event), 0);

    // A call waiting for its uid is answered when the stop comes, not left hanging.
    bus_.answer = false;
    Answer waiting;
    send("Record", nullptr, new_unique_name().c_str(), waiting);
    // Only once the lookup has reached the fake bus is the call known to be stuck waiting for it.
    while (bus_.lookups == 0)
        g_main_context_iteration(nullptr, TRUE);

    // A pending call is not carried out when it comes round again after the stop.
    Answer parked;
    send("Wait", nullptr, nullptr, parked);
    while (!seen.parked)
        g_main_context_iteration(nullptr, TRUE);

    // The stop has to come before the redispatch, as the point is a call that comes round again
    // afterwards.
    event_exit_current(0);
    bus_call_redispatch(std::move(seen.parked), member_named("Wait"), nullptr, std::nullopt);
    run_until(waiting);
    run_until(parked);
    for (const Answer* a : {&waiting, &parked}) {
        EXPECT_EQ(a->error_name, BUS_ERROR_FAILED);
        EXPECT_EQ(a->error_message, "The service is stopping; the call was not carried out.");
    }
    // method_record did not run at all, and the one message is from the first run of "Wait", so
    // neither call was carried out after the stop.
    EXPECT_TRUE(seen.uids.empty());
    EXPECT_EQ(seen.messages.size(), 1U);
    event.reset();
}

TEST_F(PeerDispatch, ChangesTakeTurnsAndAStopAnswersEachAsItStands) {
    EventPtr event;
    ASSERT_EQ(event_default(event), 0);
    queue.emplace();
    Answer a, b, c;
    send("Change", g_variant_new("(s)", "a"), nullptr, a);
    send("Change", g_variant_new("(s)", "b"), nullptr, b);
    send("Change", g_variant_new("(s)", "c"), nullptr, c);
    while (seen.changes.size() < 3)
        g_main_context_iteration(nullptr, TRUE);
    settle();
    EXPECT_FALSE(a.done || b.done || c.done);

    // a goes on; b, next in line, runs again from the top and waits in its turn.
    queue->resume(7);
    run_until(a);
    EXPECT_EQ(a.error_name, "");
    settle();
    EXPECT_FALSE(b.done || c.done);

    // The one that has begun finishes; the one still waiting is refused.
    event_exit_current(0);
    run_until(b);
    run_until(c);
    EXPECT_EQ(b.error_name, "");
    EXPECT_EQ(c.error_name, BUS_ERROR_FAILED);
    EXPECT_EQ(c.error_message, "The service is stopping; the call was not carried out.");
    EXPECT_EQ(seen.changes,
              (std::vector<std::string>{"a", "b", "c", "a resumed with 7", "b again", "b resumed with 0"}));
    queue.reset();
    event.reset();
}

// uid 0 is allowed and a call without a sender is refused, both without a question to polkit, as
// the empty list of checks shows.
TEST_F(PeerDispatch, AuthorizationTakesRootAtOnceAndRefusesACallerWithoutName) {
    const std::string name = new_unique_name();
    bus_.uids[name] = 0;
    EXPECT_EQ(call("Authorize", g_variant_new("(b)", FALSE), name.c_str()).error_name, "");

    // No sender, no uid: nothing polkit could be asked about.
    Answer a = call("Authorize", g_variant_new("(b)", FALSE));
    EXPECT_EQ(a.error_name, BUS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(a.error_message, "Caller has no bus name, refusing.");
    EXPECT_TRUE(polkit_.checks.empty());
}

// Only a plain yes authorizes; whatever else polkit says, or fails to say, refuses.
TEST_F(PeerDispatch, PolkitAnswerRunsTheHandlerAgainWithTheSameMessage) {
    const std::string failed = "Failed to check authorization for org.example.test: ";
    struct Case {
        const char* answer;
        bool interactive;
        const char* error_name;
        std::string error_message;  // for "garbage" only its start: the rest is GLib's text
    } cases[] = {
        {"yes", false, "", ""},
        {"yes", true, "", ""},
        {"no", false, BUS_ERROR_ACCESS_DENIED, "Not authorized to perform org.example.test."},
        {"challenge", false, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
         "Interactive authentication required for org.example.test."},
        // polkit would have asked the user, and the user did not authenticate.
        {"challenge", true, BUS_ERROR_ACCESS_DENIED, "Not authorized to perform org.example.test."},
        {"error", false, "org.freedesktop.DBus.Error.IOError", failed + "Action is not registered"},
        {"missing", false, "System.Error.EHOSTDOWN",
         failed + "The name org.freedesktop.PolicyKit1 was not provided by any .service files"},
        {"garbage", false, BUS_ERROR_INVALID_ARGS, failed},
    };
    // One name serves all the cases, so its uid is looked up only for the first.
    const std::string name = new_unique_name();
    bus_.uids[name] = 1000;
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string{t.answer} + (t.interactive ? " interactive" : ""));
        polkit_.answer = t.answer;
        polkit_.checks.clear();
        polkit_.cancellation_ids.clear();
        seen.messages.clear();
        Answer a = call("Authorize", g_variant_new("(b)", t.interactive), name.c_str());
        EXPECT_EQ(a.error_name, t.error_name);
        // For this answer only the prefix is compared, because the rest of the text comes from
        // GLib.
        if (t.answer == std::string_view{"garbage"})
            EXPECT_EQ(a.error_message.substr(0, failed.size()), failed);
        else
            EXPECT_EQ(a.error_message, t.error_message);
        // Exactly one check although the handler ran twice: the second run has to use the outcome
        // of the first and not ask again.
        EXPECT_EQ(polkit_.checks,
                  std::vector<std::string>{"system-bus-name " + name + " org.example.test 0 " +
                                           (t.interactive ? "1" : "0")});
        ASSERT_EQ(polkit_.cancellation_ids.size(), 1U);
        EXPECT_NE(polkit_.cancellation_ids[0], "");
        ASSERT_EQ(seen.messages.size(), 2U);
        EXPECT_EQ(seen.messages[0], seen.messages[1]);
    }
    EXPECT_TRUE(polkit_.cancelled.empty());
}

TEST_F(PeerDispatch, StopCancelsPendingPolkitChecksAndRefusesTheirCalls) {
    EventPtr event;
    ASSERT_EQ(event_default(event), 0);
    polkit_.answer = "hang";
    const std::string name = new_unique_name();
    bus_.uids[name] = 1000;
    Answer first, second;
    send("Authorize", g_variant_new("(b)", TRUE), name.c_str(), first);
    send("Authorize", g_variant_new("(b)", FALSE), name.c_str(), second);
    while (polkit_.unanswered.size() < 2)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_NE(polkit_.cancellation_ids[0], polkit_.cancellation_ids[1]);

    event_exit_current(0);
    run_until(first);
    run_until(second);
    for (const Answer* a : {&first, &second}) {
        EXPECT_EQ(a->error_name, BUS_ERROR_FAILED);
        EXPECT_EQ(a->error_message, "The service is stopping; the call was not carried out.");
    }
    while (polkit_.cancelled.size() < 2)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(polkit_.cancelled, polkit_.cancellation_ids);

    // A late answer finds nothing to carry out.
    polkit_answer_yes();
    settle();
    EXPECT_EQ(seen.messages.size(), 2U);
    event.reset();
}

// A caller over its share is refused before its work runs; root's work runs at once, without a
// turn; the run after polkit's answer does not do the work again.
TEST_F(PeerDispatch, WorkBeforePolkitRunsInTurnWithinTheCallersShare) {
    polkit_.answer = "hang";
    const std::string user = new_unique_name(), root = new_unique_name();
    bus_.uids[user] = 1000;
    bus_.uids[root] = 0;
    std::deque<Answer> calls(6);
    for (Answer& a : calls)
        send("Costly", nullptr, user.c_str(), a);
    while (polkit_.unanswered.size() < 4 || !calls[4].done || !calls[5].done)
        g_main_context_iteration(nullptr, TRUE);
    for (const Answer* a : {&calls[4], &calls[5]}) {
        EXPECT_EQ(a->error_name, BUS_ERROR_FAILED);
        EXPECT_EQ(a->error_message, "Too many pending authorization requests");
    }
    EXPECT_EQ(seen.work, (std::vector<std::optional<uid_t>>(4, 1000)));

    EXPECT_EQ(call("Costly", nullptr, root.c_str()).error_name, "");
    EXPECT_EQ(seen.work.back(), 0U);

    polkit_answer_yes();
    for (size_t i = 0; i < 4; i++) {
        run_until(calls[i]);
        EXPECT_EQ(calls[i].error_name, "");
    }
    EXPECT_EQ(seen.work.size(), 5U);
    EXPECT_EQ(polkit_.checks.size(), 4U);
}

// A caller that left has its checks cancelled and its slots back, and polkit's late yes runs nothing.
TEST_F(PeerDispatch, ACallerThatLeavesTakesItsChecksWithIt) {
    polkit_.answer = "hang";
    const std::string gone = new_unique_name(), stays = new_unique_name(), late = new_unique_name();
    for (const std::string& name : {gone, stays, late})
        bus_.uids[name] = 1000;
    // The user's share: four from one caller, three from the other.
    for (int i = 0; i < 7; i++)
        send(i < 4 ? "Costly" : "Authorize", i < 4 ? nullptr : g_variant_new("(b)", FALSE),
             (i < 4 ? gone : stays).c_str(), answers_.emplace_back());
    while (polkit_.unanswered.size() < 7)
        g_main_context_iteration(nullptr, TRUE);
    Answer refused = call("Authorize", g_variant_new("(b)", FALSE), late.c_str());
    EXPECT_EQ(refused.error_message, "Too many pending authorization requests");

    name_lost(gone);
    while (polkit_.cancelled.size() < 4)
        g_main_context_iteration(nullptr, TRUE);
    std::vector<std::string> ids_of_gone;
    for (size_t i = 0; i < polkit_.checks.size(); i++)
        if (polkit_.checks[i].find(" " + gone + " ") != std::string::npos)
            ids_of_gone.push_back(polkit_.cancellation_ids[i]);
    std::sort(polkit_.cancelled.begin(), polkit_.cancelled.end());
    std::sort(ids_of_gone.begin(), ids_of_gone.end());
    EXPECT_EQ(polkit_.cancelled, ids_of_gone);
    Answer next;
    send("Authorize", g_variant_new("(b)", FALSE), late.c_str(), next);
    while (polkit_.unanswered.size() < 8)
        g_main_context_iteration(nullptr, TRUE);

    size_t runs = seen.messages.size();
    polkit_answer_yes();
    run_until(next);
    for (size_t i = 4; i < 7; i++)
        run_until(answers_[i]);
    settle();
    EXPECT_EQ(next.error_name, "");
    // One more run for each caller still there, none for the one that left.
    EXPECT_EQ(seen.messages.size(), runs + 4);
    for (size_t i = 0; i < 4; i++)
        EXPECT_FALSE(answers_[i].done);
}

TEST_F(PeerDispatch, ACheckPastItsTimeLimitFailsAndPolkitIsTold) {
    seen.registry = bus_verify_polkit_async_registry_new(100);
    polkit_.answer = "hang";
    const std::string name = new_unique_name();
    bus_.uids[name] = 1000;
    StderrCapture log;
    Answer a = call("Authorize", g_variant_new("(b)", TRUE), name.c_str());
    std::string text = log.finish();
    EXPECT_EQ(a.error_name, "org.freedesktop.DBus.Error.Timeout");
    EXPECT_EQ(a.error_message, "Failed to check authorization for org.example.test: Timeout was reached");
    EXPECT_NE(text.find(a.error_message), std::string::npos) << text;
    while (polkit_.cancelled.empty())
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(polkit_.cancelled, polkit_.cancellation_ids);
}

// Lack of memory at any allocation on the way from GDBus into our code: the call is answered,
// never left waiting, and the process goes on (every callback is noexcept).
TEST_F(PeerDispatch, EveryFailedAllocationIsAnswered) {
    constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
    struct Case {
        const char* interface;
        const char* method;
        // A function and not a value, because each send uses up its parameters and the loop below
        // needs new ones every time.
        GVariant* (*parameters)();
        bool from_bus_name;
    };
    const Case cases[] = {
        {PROPERTIES, "Get", [] { return g_variant_new("(ss)", INTERFACE, "Value"); }, false},
        {PROPERTIES, "GetAll", [] { return g_variant_new("(s)", INTERFACE); }, false},
        {INTERFACE, "Record", []() -> GVariant* { return nullptr; }, true},
        {INTERFACE, "Fail", [] { return g_variant_new("(s)", BUS_ERROR_INVALID_ARGS); }, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.method);
        // n = 0 fails the first allocation, n = 1 the second, and so on. The loop ends at the
        // first n that is larger than the number of allocations made, when the call went through
        // with no failure.
        for (long n = 0;; n++) {
            SCOPED_TRACE(n);
            // A new name makes the dispatch look up the uid each time; a remembered one would
            // leave that path untested after the first round.
            const std::string name = new_unique_name();
            bus_.uids[name] = 1000;
            Answer a;
            allocation_failed = false;
            // Armed as the last step before sending, so the name and the map entry above do not
            // count. on_reply disarms it when the answer arrives.
            allocations_until_failure = n;
            send(t.method, t.parameters(), t.from_bus_name ? name.c_str() : nullptr, a, t.interface);
            run_until(a);
            allocations_until_failure = -1;
            // Success and any error are both accepted. Only a call that ran into the time limit
            // counts as a failure.
            EXPECT_NE(a.error_name, "<no reply>");
            if (!allocation_failed)
                break;
        }
    }
}

}  // namespace
