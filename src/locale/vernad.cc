// SPDX-License-Identifier: LGPL-2.1-or-later
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "bus-client.h"
#include "bus-event.h"
#include "bus-members.h"
#include "bus-object.h"
#include "confine.h"
#include "context.h"
#include "env-util.h"
#include "event-loop.h"
#include "locale-data.h"
#include "locale-gen.h"
#include "locale-util.h"
#include "locale1-bus.h"
#include "log-control.h"
#include "log.h"
#include "notify.h"
#include "selinux.h"
#include "service.h"
#include "vconsole-data.h"
#include "vernad-locale.h"
#include "vernad-vconsole.h"
#include "vernad-x11.h"
#include "x11-data.h"

namespace {

// The signature fixes the positions by which handlers fetch arguments through BusCall: with
// "ssbb", keymap is 0 and interactive is 3. Reordering one side alone breaks the call.
const BusMember locale_members[] = {
    bus_property("Locale", "as", property_get_locale, BUS_EMITS_CHANGE),
    bus_property("X11Layout", "s", property_get_xkb, BUS_EMITS_CHANGE),
    bus_property("X11Model", "s", property_get_xkb, BUS_EMITS_CHANGE),
    bus_property("X11Variant", "s", property_get_xkb, BUS_EMITS_CHANGE),
    bus_property("X11Options", "s", property_get_xkb, BUS_EMITS_CHANGE),
    bus_property("VConsoleKeymap", "s", property_get_vconsole, BUS_EMITS_CHANGE),
    bus_property("VConsoleKeymapToggle", "s", property_get_vconsole, BUS_EMITS_CHANGE),
    bus_method("SetLocale", "asb", {"locale", "interactive"}, method_set_locale),
    bus_method("SetVConsoleKeyboard", "ssbb", {"keymap", "keymap_toggle", "convert", "interactive"},
               method_set_vc_keyboard),
    bus_method("SetX11Keyboard", "ssssbb",
               {"layout", "model", "variant", "options", "convert", "interactive"}, method_set_x11_keyboard),
};

const BusObjectImplementation locale_object = {
    LOCALE1_OBJECT_PATH,
    LOCALE1_INTERFACE,
    locale_members,
    std::size(locale_members),
};

constexpr uint64_t IDLE_TIMEOUT_USEC = 30 * 1000 * 1000;

// For testing only, and only shortening: the race around the idle exit needs many exits in a short
// run. "infinity" turns it off (0), for a demo whose bus cannot start the daemon again.
uint64_t idle_timeout_usec() {
    const char* e = getenv("VELKOR_IDLE_TIMEOUT_USEC");
    if (e && strcmp(e, "infinity") == 0)
        return 0;
    return env_usec("VELKOR_IDLE_TIMEOUT_USEC", "idle time-out", 1, IDLE_TIMEOUT_USEC, IDLE_TIMEOUT_USEC);
}

// Root's own files need none: CAP_DAC_OVERRIDE is for settings files and directories whose mode shuts
// out even their owner, or that another user owns. Nothing needs CAP_FOWNER: every file the daemon
// changes is a new one that it made itself.
constexpr int KEPT_CAPABILITIES[] = {CAP_DAC_OVERRIDE};

// Everything the daemon and its children write: the settings files' directories (for the X11 one,
// which mkdir -p may have to make, its nearest existing ancestor), where locales are built, /dev/null
// for the generator's output, and where SELinux creation labels are set.
std::vector<std::string> writable_paths() {
    std::vector<std::string> paths;
    for (const std::string& file :
         {locale_conf_path(), vconsole_conf_path(), x11_keyboard_conf_path(), locale_gen_conf_path()}) {
        std::string dir = file.substr(0, file.rfind('/'));
        while (access(dir.c_str(), F_OK) < 0 && errno == ENOENT && dir.rfind('/') != 0)
            dir.resize(dir.rfind('/'));
        paths.push_back(std::move(dir));
    }
    for (std::string& dir : locale_build_dirs())
        paths.push_back(std::move(dir));
    paths.emplace_back("/dev/null");
    if (mac_selinux_active())
        paths.emplace_back("/proc/self");
    return paths;
}

int confine() {
    int r = confine_capabilities(KEPT_CAPABILITIES);
    if (r < 0)
        return r;
    r = confine_writes(writable_paths());
    return r < 0 ? r : 0;
}

int connect_bus(Context& c, GObjectPtr<GDBusConnection>& bus) {
    int r = bus_default_system(bus);
    if (r < 0)
        return log_error_errno(r, "Failed to get system bus connection: %m");

    r = bus_add_implementation(bus.get(), locale_object, &c);
    if (r < 0)
        return r;
    r = bus_add_implementation(bus.get(), log_control_object, nullptr);
    if (r < 0)
        return r;

    // Requested after both objects are registered, so a client that sees the name finds them
    // there.
    r = bus_request_name_async(bus.get(), LOCALE1_BUS_NAME);
    if (r < 0)
        return log_error_errno(r, "Failed to request name: %m");

    r = bus_attach_event(bus.get());
    if (r < 0)
        return log_error_errno(r, "Failed to attach bus to event loop: %m");
    return 0;
}

int run(int argc, char* argv[]) {
    // Declared first so that every return below clears it.
    Context context;
    EventPtr event;
    GObjectPtr<GDBusConnection> bus;

    auto teardown = [&](int r) {
        if (bus) {
            g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
            g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
            bus.reset();
        }
        event.reset();
        context_clear(context);
        return r;
    };

    log_setup();

    int r = service_parse_argv("velkor-vernad.service", "Manage system locale settings and key mappings.",
                               {&locale_object, &log_control_object}, argc, argv);
    if (r <= 0)
        return teardown(r);

    umask(0022);
    // For testing only, and only shortening: a generator that outlives its limit.
    context.locale_gen_timeout_usec =
        env_usec("VELKOR_LOCALE_GEN_TIMEOUT_USEC", "locale generator time limit", 1,
                 context.locale_gen_timeout_usec, context.locale_gen_timeout_usec);

    r = mac_selinux_init();
    if (r < 0)
        return teardown(r);

    // Before anything outside comes in: whatever starts the daemon, a fault in what it parses gains no
    // privilege and writes nothing outside /etc and the locale directories.
    r = confine();
    if (r < 0)
        return teardown(r);

    // Before any thread exists, so the signals reach only our signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    assert_se(sigprocmask(SIG_BLOCK, &mask, nullptr) >= 0);

    r = event_default(event);
    if (r < 0)
        return teardown(log_error_errno(r, "Failed to allocate event loop: %m"));

    (void)event_set_watchdog(*event, true);

    r = event_add_signal(*event, SIGINT);
    if (r < 0)
        return teardown(log_error_errno(r, "Failed to install SIGINT handler: %m"));
    r = event_add_signal(*event, SIGTERM);
    if (r < 0)
        return teardown(log_error_errno(r, "Failed to install SIGTERM handler: %m"));

    r = connect_bus(context, bus);
    if (r < 0)
        return teardown(r);

    r = bus_event_loop_with_idle(*event, bus.get(), LOCALE1_BUS_NAME, idle_timeout_usec());
    if (r < 0)
        return teardown(log_error_errno(r, "Failed to run event loop: %m"));
    return teardown(0);
}

}  // namespace

int main(int argc, char* argv[]) {
    assert_se(argc > 0 && !isempty(argv[0]));

    int r = run(argc, argv);
    // The number is sent positive: -EINVAL becomes ERRNO=22.
    if (r < 0)
        (void)notify_sendf("ERRNO=%i", -r);
    mac_selinux_finish();
    return r < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
