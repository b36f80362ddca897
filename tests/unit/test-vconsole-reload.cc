// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "service-manager.h"
#include "test-helpers.h"

namespace {

using GMainContextPtr = std::unique_ptr<GMainContext, Deleter<g_main_context_unref>>;

// A dbus-daemon of our own on a socket in a temporary directory: no activation, everything allowed.
class PrivateBus {
public:
    // Writes a configuration, starts the daemon on it and returns only when clients can connect.
    // Any failure throws, so a constructed object has a usable address.
    PrivateBus() {
        const std::string listen = "<busconfig><listen>unix:path=" + root_.path("socket") + "</listen>";
        std::string config = root_.write("bus.conf", listen + R"(
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
        std::string config_arg = "--config-file=" + config;
        GError* raw = nullptr;
        // With --nofork the subprocess is the daemon itself and can be killed through this handle.
        // Standard output is piped because --print-address writes there. The final nullptr ends
        // the argument list.
        daemon_.reset(g_subprocess_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &raw,
            "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address", nullptr));
        GErrorPtr error{raw};
        if (!daemon_)
            throw std::runtime_error(std::string{"dbus-daemon: "} + error->message);
        // The address is printed once the socket listens.
        GObjectPtr<GDataInputStream> out{
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get()))};
        // Blocks until the line arrives, which makes it the signal that the bus is ready. A daemon
        // that exits early closes the pipe, and the result is null.
        GCharPtr line{g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr)};
        if (!line)
            throw std::runtime_error("dbus-daemon printed no address");
        address_ = line.get();
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        // The wait after the kill reaps the process before the members, among them the directory
        // with the socket, are destroyed.
        g_subprocess_force_exit(daemon_.get());
        (void)g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    }

    // Each call opens a separate connection with its own unique name on the bus, so the mock and
    // the client talk through the daemon as two processes would. The message bus flag makes GLib
    // register the connection with the daemon, without which it could not call names.
    GObjectPtr<GDBusConnection> connect() const {
        GError* raw = nullptr;
        GObjectPtr<GDBusConnection> bus{g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw)};
        GErrorPtr error{raw};
        if (!bus)
            throw std::runtime_error(std::string{"connect: "} + error->message);
        return bus;
    }

private:
    // Declared first so that it exists before the daemon and is removed after it.
    SandboxRoot root_;
    GObjectPtr<GSubprocess> daemon_;
    std::string address_;
};

// GDBus checks incoming calls against this description, so a call with another method or other
// argument types gets an error before it reaches the handler and is not recorded.
const char manager_xml[] = R"(<node>
  <interface name="org.ondrel.velkor1.Manager">
    <method name="RestartUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns org.ondrel.velkor1 and answers RestartUnit from its own thread, since the call under test blocks.
class MockManager {
public:
    // Set up in the caller's thread and served in another. The context is pushed before the object
    // is registered and popped again before the thread starts. Since the name is requested
    // synchronously, a client can call as soon as the constructor returns. A null fail_name makes
    // the mock answer with success.
    MockManager(const PrivateBus& bus, const char* fail_name, const char* fail_message)
        : fail_name_{fail_name}, fail_message_{fail_message}, context_{g_main_context_new()} {
        // Objects are served from the context that is the thread default when they are registered.
        g_main_context_push_thread_default(context_.get());
        bus_ = bus.connect();
        GError* raw = nullptr;
        GVariantPtr owned{g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.ondrel.velkor1", 4U), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw)};
        GErrorPtr error{raw};
        node_.reset(g_dbus_node_info_new_for_xml(manager_xml, nullptr));
        // The two null entries are the property handlers, as the interface has no properties.
        static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
        // GLib keeps this pointer and hands it to the handler, so the object must not move;
        // copying is deleted.
        registration_ = g_dbus_connection_register_object(
            bus_.get(), "/org/ondrel/velkor1", node_->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_.get());
        // Checked only after the pop, so that a throw does not leave the context pushed on the
        // caller's thread.
        if (!owned || registration_ == 0)
            throw std::runtime_error("mock manager could not start");

        // Started last, when all the members the handler uses are ready. Each iteration sleeps
        // until there is a call to serve or the destructor wakes it.
        thread_ = std::thread{[this] {
            while (!stop_)
                g_main_context_iteration(context_.get(), TRUE);
        }};
    }
    MockManager(const MockManager&) = delete;
    MockManager& operator=(const MockManager&) = delete;
    ~MockManager() {
        // The flag must be set before the wakeup. In the other order the thread could wake, still
        // read false and go back to sleep, and join would never return.
        stop_ = true;
        g_main_context_wakeup(context_.get());
        // Nothing is unregistered or closed until the thread has ended, because it may still be
        // inside the handler.
        thread_.join();
        g_dbus_connection_unregister_object(bus_.get(), registration_);
        g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }

    // Returns a copy made under the lock, since the handler may append from the other thread.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock{mutex_};
        return calls_;
    }

private:
    // Runs in the mock's thread. It records the call first and answers second, so a client that
    // has its reply can rely on finding the call in the list.
    static void on_method_call(GDBusConnection*, const char*, const char* path, const char* interface,
                               const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer userdata) {
        MockManager& m = *static_cast<MockManager*>(userdata);
        // FALSE leaves out type annotations. The arguments print as a tuple in parentheses, which
        // placed right after the method name reads like a function call.
        GCharPtr args{g_variant_print(parameters, FALSE)};
        {
            std::lock_guard<std::mutex> lock{m.mutex_};
            m.calls_.push_back(std::string{path} + " " + interface + "." + method + args.get());
        }
        if (m.fail_name_)
            g_dbus_method_invocation_return_dbus_error(invocation, m.fail_name_, m.fail_message_);
        else
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", "/org/ondrel/velkor1/job/1"));
    }

    // Plain pointers that are not copied: the strings have to outlive the mock.
    const char* fail_name_;
    const char* fail_message_;
    GMainContextPtr context_;
    GObjectPtr<GDBusConnection> bus_;
    GDBusNodeInfoPtr node_;
    unsigned registration_ = 0;
    // Written by the destroying thread while the loop reads it.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace

TEST(VConsoleReload, RestartsTheSetupUnit) {
    struct ReloadCase {
        const char* name;
        bool manager;
        const char* fail_name;
        const char* fail_message;
        int want;
        std::string want_log;  // prefix of what is logged
    };
    // The error name decides the result: access denied gives -EACCES, an error name of the
    // manager's own gives -EIO, and a name nobody owns gives -EHOSTDOWN. The last row leaves the
    // message text open because it comes from the bus.
    const ReloadCase cases[] = {
        {"manager answers", true, nullptr, nullptr, 0, ""},
        {"manager refuses", true, "org.freedesktop.DBus.Error.AccessDenied", "Not allowed by the test.",
         -EACCES, "Failed to issue method call: Not allowed by the test.\n"},
        {"manager fails", true, "org.ondrel.velkor1.Error.NoSuchUnit", "Unit not found.", -EIO,
         "Failed to issue method call: Unit not found.\n"},
        {"no manager on the bus", false, nullptr, nullptr, -EHOSTDOWN, "Failed to issue method call: "},
    };
    for (const ReloadCase& t : cases) {
        SCOPED_TRACE(t.name);
        PrivateBus bus;
        // Declared after the bus, so the mock is destroyed while the daemon still runs.
        std::optional<MockManager> manager;
        if (t.manager)
            manager.emplace(bus, t.fail_name, t.fail_message);
        GObjectPtr<GDBusConnection> client = bus.connect();

        StderrCapture capture;
        std::optional<int> r;
        // The callback writes to r by reference, so r has to stay alive until the loop below has
        // seen the answer.
        vconsole_reload(client.get(), [&r](int k) { r = k; });
        // The call waits for nothing: the answer comes through the loop.
        EXPECT_FALSE(r);
        // The client was connected with no other context pushed, so its reply is dispatched from
        // the default context. Each iteration blocks until something happens, and the loop ends
        // once the callback has set r.
        while (!r)
            g_main_context_iteration(nullptr, TRUE);
        std::string log = capture.finish();

        EXPECT_EQ(r, t.want);
        // Every string starts with an empty prefix, so a case that expects silence needs an exact
        // comparison.
        if (t.want_log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(log.starts_with(t.want_log)) << log;
        }
        if (manager) {
            // Comparing the whole list also proves that the unit was restarted once and that a
            // refusal was not retried.
            EXPECT_EQ(manager->calls(),
                      std::vector<std::string>{"/org/ondrel/velkor1 org.ondrel.velkor1.Manager.RestartUnit("
                                               "'velkor-vconsole-setup.service', 'replace')"});
        }
        g_dbus_connection_close_sync(client.get(), nullptr, nullptr);
    }
}
