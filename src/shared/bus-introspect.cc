// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-introspect.h"

#include "macro.h"

std::string bus_interface_xml(const BusObjectImplementation& object) {
    std::string xml = std::string{"  <interface name=\""} + object.interface + "\">\n";
    for (size_t i = 0; i < object.n_members; i++) {
        const BusMember& m = object.members[i];
        if (m.kind == BusMember::Kind::Property) {
            xml += std::string{"    <property name=\""} + m.name + "\" type=\"" + m.signature +
                   "\" access=\"" + (m.setter ? "readwrite" : "read") + "\">\n";
            xml +=
                std::string{
                    "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\""} +
                ((m.flags & BUS_EMITS_CHANGE) ? "true" : "false") + "\"/>\n";
            xml += "    </property>\n";
            continue;
        }
        xml += std::string{"    <method name=\""} + m.name + "\">\n";
        const char* type = m.signature;
        for (const char* arg : m.args) {
            if (!arg)
                break;
            const char* end = nullptr;
            assert_se(g_variant_type_string_scan(type, nullptr, &end));
            xml += "      <arg type=\"" + std::string{type, end} + "\" name=\"" + arg +
                   "\" direction=\"in\"/>\n";
            type = end;
        }
        assert_se(*type == '\0');
        xml += "    </method>\n";
    }
    xml += "  </interface>\n";
    return xml;
}

std::string bus_introspect_document(const BusObjectImplementation& object) {
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n" +
           bus_interface_xml(object) + "</node>\n";
}
