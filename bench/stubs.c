// SPDX-License-Identifier: LGPL-2.1-or-later
/* The service manager and polkit as the daemon finds them on the bench bus: both answer at once, the
 * manager with success and polkit with a yes, so that writing calls measure a call carried out. Told
 * SimulateHang(true) on the mock interface of polkit's object (as the tests' polkitd mock is), polkit
 * answers no check until SimulateHang(false), which refuses them all.
 *
 *   stubs */

#include <gio/gio.h>
#include <glib-unix.h>

// Serves three interfaces on two objects from one process, with a single handler answering every
// method from a main loop. The handler picks the answer by method name alone, so a name must stay
// unique across the interfaces here. Two globals carry state between calls: whether checks are
// held back, and the calls being held. GDBus checks arguments against this XML before the handler
// runs, and main picks the interfaces by their position in it, so their order matters.
static const char introspection[] =
    "<node>"
    "<interface name='org.ondrel.velkor1.Manager'>"
    "<method name='RestartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='UnsetAndSetEnvironment'><arg type='as' direction='in'/><arg type='as' direction='in'/>"
    "</method>"
    "</interface>"
    "<interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'><arg type='(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{ss}' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='(bba{ss})' direction='out'/></method>"
    "<method name='CancelCheckAuthorization'><arg type='s' direction='in'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.DBus.Mock'>"
    "<method name='SimulateHang'><arg type='b' direction='in'/></method>"
    "</interface>"
    "</node>";

static gboolean polkit_hangs;
// Invocations not yet answered. The array has no free function, because replying to an invocation
// consumes it.
static GPtrArray* hanging_checks;

static void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                    const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer userdata) {
    // Each call must be replied to exactly once, here or later from hanging_checks. Methods
    // without an out argument, such as CancelCheckAuthorization, get an empty reply and leave held
    // checks in place.
    if (g_str_equal(method, "RestartUnit"))
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/ondrel/velkor1/job/1"));
    else if (g_str_equal(method, "CheckAuthorization") && polkit_hangs)
        g_ptr_array_add(hanging_checks, invocation);
    else if (g_str_equal(method, "CheckAuthorization"))
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new_parsed("((true, false, @a{ss} {}),)"));
    else if (g_str_equal(method, "SimulateHang")) {
        g_variant_get(parameters, "(b)", &polkit_hangs);
        if (!polkit_hangs) {
            // With three checks held, this sends three refusals before SimulateHang itself is
            // answered; with none held it does nothing. The doubled parentheses in the reply make
            // a tuple holding the one struct that CheckAuthorization returns.
            for (guint i = 0; i < hanging_checks->len; i++)
                g_dbus_method_invocation_return_value(hanging_checks->pdata[i],
                                                      g_variant_new_parsed("((false, false, @a{ss} {}),)"));
            // The replies above consumed the invocations, so the array must forget them or the
            // next release would answer them again.
            g_ptr_array_set_size(hanging_checks, 0);
        }
        g_dbus_method_invocation_return_value(invocation, NULL);
    } else
        g_dbus_method_invocation_return_value(invocation, NULL);
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static gboolean on_signal(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(void) {
    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    // Skipped without a bus, so that error still holds the connection failure and one branch
    // reports either.
    g_autoptr(GDBusNodeInfo) info = bus ? g_dbus_node_info_new_for_xml(introspection, &error) : NULL;
    if (!info) {
        g_printerr("stubs: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_register_object(bus, "/org/ondrel/velkor1", info->interfaces[0], &vtable, NULL, NULL,
                                      NULL);
    g_dbus_connection_register_object(bus, "/org/freedesktop/PolicyKit1/Authority", info->interfaces[1],
                                      &vtable, NULL, NULL, NULL);
    g_dbus_connection_register_object(bus, "/org/freedesktop/PolicyKit1/Authority", info->interfaces[2],
                                      &vtable, NULL, NULL, NULL);
    // Calls are dispatched only once the loop runs, so the array exists before the handler can use
    // it.
    hanging_checks = g_ptr_array_new();
    // Names are requested after the objects are registered, so whoever sees a name owned finds its
    // object there.
    g_bus_own_name_on_connection(bus, "org.ondrel.velkor1", G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL, NULL,
                                 NULL);
    g_bus_own_name_on_connection(bus, "org.freedesktop.PolicyKit1", G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL,
                                 NULL, NULL);
    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_main_loop_run(loop);
    return 0;
}
