/* The bare cost of GDBus for the daemon's work: the same object, interface and seven properties, served
 * as constants by GDBus itself, and methods that only reply. Owns the bus name given on the command
 * line, so that it can run beside the daemon on one bus. */

#include <gio/gio.h>
#include <glib-unix.h>

/* What scripts/bench puts in the sandbox's files, so that both replies have the same size. */
static const char* const locale_value[] = {"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", NULL};
static const struct {
    const char* name;
    const char* value;
} string_properties[] = {
    {"X11Layout", "de"},          {"X11Model", "pc105"},
    {"X11Variant", "nodeadkeys"}, {"X11Options", "compose:ralt"},
    {"VConsoleKeymap", "de"},     {"VConsoleKeymapToggle", ""},
};

static const char introspection_xml[] =
    "<node>"
    " <interface name='org.ondrel.locale1'>"
    "  <property name='Locale' type='as' access='read'/>"
    "  <property name='X11Layout' type='s' access='read'/>"
    "  <property name='X11Model' type='s' access='read'/>"
    "  <property name='X11Variant' type='s' access='read'/>"
    "  <property name='X11Options' type='s' access='read'/>"
    "  <property name='VConsoleKeymap' type='s' access='read'/>"
    "  <property name='VConsoleKeymapToggle' type='s' access='read'/>"
    "  <method name='SetLocale'>"
    "   <arg type='as' name='locale' direction='in'/>"
    "   <arg type='b' name='interactive' direction='in'/>"
    "  </method>"
    "  <method name='SetVConsoleKeyboard'>"
    "   <arg type='s' name='keymap' direction='in'/>"
    "   <arg type='s' name='keymap_toggle' direction='in'/>"
    "   <arg type='b' name='convert' direction='in'/>"
    "   <arg type='b' name='interactive' direction='in'/>"
    "  </method>"
    "  <method name='SetX11Keyboard'>"
    "   <arg type='s' name='layout' direction='in'/>"
    "   <arg type='s' name='model' direction='in'/>"
    "   <arg type='s' name='variant' direction='in'/>"
    "   <arg type='s' name='options' direction='in'/>"
    "   <arg type='b' name='convert' direction='in'/>"
    "   <arg type='b' name='interactive' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

static void on_method_call(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer userdata) {
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_get_property(GDBusConnection* bus, const char* sender, const char* path,
                                 const char* interface, const char* name, GError** error, gpointer userdata) {
    if (g_str_equal(name, "Locale"))
        return g_variant_new_strv(locale_value, -1);
    for (size_t i = 0; i < G_N_ELEMENTS(string_properties); i++)
        if (g_str_equal(name, string_properties[i].name))
            return g_variant_new_string(string_properties[i].value);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return NULL;
}

static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, NULL, {0}};

static void on_name_lost(GDBusConnection* bus, const char* name, gpointer userdata) {
    g_printerr("reference: could not own %s\n", name);
    g_main_loop_quit(userdata);
}

static gboolean on_signal(gpointer userdata) {
    g_main_loop_quit(userdata);
    return G_SOURCE_REMOVE;
}

int main(int argc, char* argv[]) {
    const char* name = argc > 1 ? argv[1] : "org.ondrel.locale1";
    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        g_printerr("reference: %s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(introspection_xml, &error);
    g_assert_no_error(error);
    guint object = g_dbus_connection_register_object(bus, "/org/ondrel/locale1", info->interfaces[0], &vtable,
                                                     NULL, NULL, &error);
    g_assert_no_error(error);

    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    guint owner = g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, NULL,
                                               on_name_lost, loop, NULL);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_main_loop_run(loop);

    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    return 0;
}
