// SPDX-License-Identifier: LGPL-2.1-or-later
/* The bare cost of GDBus for the daemon's work: the same object, interface and seven properties, served
 * as constants by GDBus itself, and methods that only reply. Owns the bus name given on the command
 * line, so that it can run beside the daemon on one bus.
 *
 *   reference NAME [ROOT]
 *
 * With ROOT it also does the least that the daemon's change tracking needs: property calls reach it as
 * method calls (the tracking is keyed by the message), each call stats the settings files under ROOT
 * that its properties come from, once each, and reads a file again whose modification time changed.
 * SetLocale announces the new Locale, as the daemon does after a write. */

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>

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

/* The settings files under ROOT: of Locale, of the X11 properties, of the console ones. */
static char* settings_files[3];
static struct timespec settings_mtimes[3];

static void stat_settings_file(const char* property) {
    size_t i = g_str_equal(property, "Locale") ? 0 : g_str_has_prefix(property, "X11") ? 1 : 2;
    struct stat st;
    if (stat(settings_files[i], &st) < 0 ||
        (st.st_mtim.tv_sec == settings_mtimes[i].tv_sec && st.st_mtim.tv_nsec == settings_mtimes[i].tv_nsec))
        return;
    settings_mtimes[i] = st.st_mtim;
    g_autofree char* text = NULL;
    (void)g_file_get_contents(settings_files[i], &text, NULL, NULL);
}

static GVariant* property_value(const char* name) {
    if (g_str_equal(name, "Locale"))
        return g_variant_new_strv(locale_value, -1);
    for (size_t i = 0; i < G_N_ELEMENTS(string_properties); i++)
        if (g_str_equal(name, string_properties[i].name))
            return g_variant_new_string(string_properties[i].value);
    return NULL;
}

/* Get and GetAll as method calls, with the stats of the daemon's change tracking. */
static void on_properties_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (g_str_equal(method, "Get")) {
        const char* name = NULL;
        g_variant_get(parameters, "(&s&s)", NULL, &name);
        stat_settings_file(name);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", property_value(name)));
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    stat_settings_file("Locale");
    stat_settings_file("X11Layout");
    stat_settings_file("VConsoleKeymap");
    g_variant_builder_add(&builder, "{sv}", "Locale", property_value("Locale"));
    for (size_t i = 0; i < G_N_ELEMENTS(string_properties); i++)
        g_variant_builder_add(&builder, "{sv}", string_properties[i].name,
                              property_value(string_properties[i].name));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &builder));
}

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
    if (g_str_equal(interface, "org.freedesktop.DBus.Properties")) {
        on_properties_call(method, parameters, invocation);
        return;
    }
    if (g_str_equal(method, "SetLocale")) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Locale", property_value("Locale"));
        g_dbus_connection_emit_signal(bus, NULL, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", interface, &changed, NULL), NULL);
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_get_property(GDBusConnection* bus, const char* sender, const char* path,
                                 const char* interface, const char* name, GError** error, gpointer userdata) {
    GVariant* value = property_value(name);
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
}

static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, NULL, {0}};
/* Without get_property GDBus hands Properties calls to method_call. */
static const GDBusInterfaceVTable tracking_vtable = {on_method_call, NULL, NULL, {0}};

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
    const char* root = argc > 2 ? argv[2] : NULL;
    if (root) {
        settings_files[0] = g_build_filename(root, "etc/locale.conf", NULL);
        settings_files[1] = g_build_filename(root, "etc/X11/xorg.conf.d/00-keyboard.conf", NULL);
        settings_files[2] = g_build_filename(root, "etc/vconsole.conf", NULL);
    }
    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        g_printerr("reference: %s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(introspection_xml, &error);
    g_assert_no_error(error);
    guint object = g_dbus_connection_register_object(bus, "/org/ondrel/locale1", info->interfaces[0],
                                                     root ? &tracking_vtable : &vtable, NULL, NULL, &error);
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
