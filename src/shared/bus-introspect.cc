// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-introspect.h"

#include <string_view>
#include <vector>

#include "macro.h"

namespace {

// Describes an interface from its member table in two forms: as XML text, and as the GLib info
// structures that registration takes. Both builders walk the table in order and split method
// signatures with method_in_args(), so that they agree on argument types and names. The structures
// are filled from the inside out, each starting with a reference count of 1 that its parent takes
// over. Only the outermost is wrapped in a smart pointer, and freeing it frees the rest.
constexpr const char* EMITS_CHANGED_SIGNAL = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// Both fields point into the member table's strings. type is a slice, with no NUL at its end
// unless it is the last one.
struct InArg {
    std::string_view type;
    const char* name;
};

// A method's signature split into its single types, each beside its argument's name.
std::vector<InArg> method_in_args(const BusMember& m) {
    std::vector<InArg> args;
    const char* type = m.signature;
    for (const char* name : m.args) {
        if (!name)
            break;
        const char* end = nullptr;
        // Finds the end of one complete type: "sa{sv}b" with three names gives "s", "a{sv}" and
        // "b". One name too many scans at the end of the string and fails here.
        assert_se(g_variant_type_string_scan(type, nullptr, &end));
        args.push_back({{type, static_cast<size_t>(end - type)}, name});
        type = end;
    }
    // Anything left over means that the table names fewer arguments than the signature has.
    assert_se(*type == '\0');
    return args;
}

// GDBus frees each part with g_free() once the last reference goes: every part is allocated by GLib.
template <typename T>
T** null_terminated(const std::vector<T*>& items) {
    // The zeroed extra slot is the terminator, so an empty list still gives a valid array. Only
    // the pointers are copied: the array takes over the items.
    T** array = g_new0(T*, items.size() + 1);
    std::copy(items.begin(), items.end(), array);
    return array;
}

GDBusAnnotationInfo* emits_changed_info(bool emits) {
    GDBusAnnotationInfo* a = g_new0(GDBusAnnotationInfo, 1);
    a->ref_count = 1;
    a->key = g_strdup(EMITS_CHANGED_SIGNAL);
    a->value = g_strdup(emits ? "true" : "false");
    a->annotations = null_terminated<GDBusAnnotationInfo>({});
    return a;
}

GDBusPropertyInfo* property_info(const BusMember& m) {
    GDBusPropertyInfo* p = g_new0(GDBusPropertyInfo, 1);
    p->ref_count = 1;
    p->name = g_strdup(m.name);
    p->signature = g_strdup(m.signature);
    p->flags = m.setter ? static_cast<GDBusPropertyInfoFlags>(G_DBUS_PROPERTY_INFO_FLAGS_READABLE |
                                                              G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE)
                        : G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
    p->annotations = null_terminated<GDBusAnnotationInfo>({emits_changed_info(m.flags & BUS_EMITS_CHANGE)});
    return p;
}

GDBusMethodInfo* method_info(const BusMember& m) {
    std::vector<GDBusArgInfo*> args;
    for (const InArg& in : method_in_args(m)) {
        GDBusArgInfo* a = g_new0(GDBusArgInfo, 1);
        a->ref_count = 1;
        a->name = g_strdup(in.name);
        // in.type may run on into the types after it, so its length has to bound the copy.
        a->signature = g_strndup(in.type.data(), in.type.size());
        a->annotations = null_terminated<GDBusAnnotationInfo>({});
        args.push_back(a);
    }
    GDBusMethodInfo* method = g_new0(GDBusMethodInfo, 1);
    method->ref_count = 1;
    method->name = g_strdup(m.name);
    method->in_args = null_terminated(args);
    // The member table has no output signature, so no method declares output arguments, just as in
    // the XML.
    method->out_args = null_terminated<GDBusArgInfo>({});
    method->annotations = null_terminated<GDBusAnnotationInfo>({});
    return method;
}

}  // namespace

// Table strings go in unescaped, so they must hold none of the characters that XML reserves.
std::string bus_interface_xml(const BusObjectImplementation& object) {
    std::string xml = std::string{"  <interface name=\""} + object.interface + "\">\n";
    for (size_t i = 0; i < object.n_members; i++) {
        const BusMember& m = object.members[i];
        if (m.kind == BusMember::Kind::Property) {
            xml += std::string{"    <property name=\""} + m.name + "\" type=\"" + m.signature +
                   "\" access=\"" + (m.setter ? "readwrite" : "read") + "\">\n";
            xml += std::string{"      <annotation name=\""} + EMITS_CHANGED_SIGNAL + "\" value=\"" +
                   ((m.flags & BUS_EMITS_CHANGE) ? "true" : "false") + "\"/>\n";
            xml += "    </property>\n";
            continue;
        }
        xml += std::string{"    <method name=\""} + m.name + "\">\n";
        for (const InArg& in : method_in_args(m))
            xml += "      <arg type=\"" + std::string{in.type} + "\" name=\"" + in.name +
                   "\" direction=\"in\"/>\n";
        xml += "    </method>\n";
    }
    xml += "  </interface>\n";
    return xml;
}

GDBusInterfaceInfoPtr bus_interface_info(const BusObjectImplementation& object) {
    std::vector<GDBusMethodInfo*> methods;
    std::vector<GDBusPropertyInfo*> properties;
    for (size_t i = 0; i < object.n_members; i++) {
        const BusMember& m = object.members[i];
        if (m.kind == BusMember::Kind::Property)
            properties.push_back(property_info(m));
        else
            methods.push_back(method_info(m));
    }
    GDBusInterfaceInfo* info = g_new0(GDBusInterfaceInfo, 1);
    info->ref_count = 1;
    info->name = g_strdup(object.interface);
    info->methods = null_terminated(methods);
    // PropertiesChanged belongs to org.freedesktop.DBus.Properties, not to this interface.
    info->signals = null_terminated<GDBusSignalInfo>({});
    info->properties = null_terminated(properties);
    info->annotations = null_terminated<GDBusAnnotationInfo>({});
    return GDBusInterfaceInfoPtr{info};
}

std::string bus_introspect_document(const BusObjectImplementation& object) {
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n" +
           bus_interface_xml(object) + "</node>\n";
}
