// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <string>

#include "bus-introspect.h"
#include "glib-ptr.h"

namespace {

// The test describes the interface but gets no property and calls no method, so the callbacks in
// the table can be empty.
int no_getter(GDBusConnection*, const char*, const char*, const char*, BusReply&, void*, BusError&) {
    return 0;
}

void no_setter(GDBusMethodInvocation*, const char*, GVariant*, void*) noexcept {}

int no_handler(BusCall&, void*, BusError&) {
    return 0;
}

// Every kind of member the tables hold: read-only and writable properties, with and without change
// signals, and methods whose arguments are single and container types, or none.
const BusMember members[] = {
    bus_property("Locale", "as", no_getter, BUS_EMITS_CHANGE),
    bus_method("SetLocale", "asb", {"locale", "interactive"}, no_handler),
    bus_writable_property("LogLevel", "s", no_getter, no_setter, 0),
    bus_method("Check", "(sa{sv})a{ss}u", {"subject", "details", "flags"}, no_handler),
    bus_property("Identifier", "s", no_getter, 0),
    bus_method("Reload", "", {}, no_handler),
};
const BusObjectImplementation object = {"/org/example/Object", "org.example.Interface", members,
                                        std::size(members)};

std::string generated_xml(const GDBusInterfaceInfo* info) {
    GString* out = g_string_new(nullptr);
    g_dbus_interface_info_generate_xml(const_cast<GDBusInterfaceInfo*>(info), 0, out);
    // With FALSE, g_string_free() hands the character buffer to the caller. GCharPtr frees it once
    // the returned string has been copied from it.
    return GCharPtr{g_string_free(out, FALSE)}.get();
}

}  // namespace

// What GDBus answers Introspect with is what the XML written for code generators says.
TEST(BusIntrospect, InterfaceInfoAgreesWithTheXml) {
    GError* raw = nullptr;
    // The XML holds the interface element alone, while the GDBus parser wants a node as the root.
    std::string xml = "<node>\n" + bus_interface_xml(object) + "</node>\n";
    GDBusNodeInfoPtr parsed{g_dbus_node_info_new_for_xml(xml.c_str(), &raw)};
    GErrorPtr error{raw};
    ASSERT_TRUE(parsed) << error->message;
    GDBusInterfaceInfoPtr built = bus_interface_info(object);
    std::string generated = generated_xml(built.get());
    // Both sides go through the same GLib printer, so layout differences in our XML do not count,
    // only what it declares.
    EXPECT_EQ(generated, generated_xml(parsed->interfaces[0]));
    // Equality alone would also hold if both sides had lost the change signal annotation.
    EXPECT_NE(generated.find("EmitsChangedSignal\" value=\"true\""), std::string::npos) << generated;

    const GDBusMethodInfo* check = g_dbus_interface_info_lookup_method(built.get(), "Check");
    ASSERT_NE(check, nullptr);
    // "(sa{sv})a{ss}u" splits into the complete types "(sa{sv})", "a{ss}" and "u". Index 1 is
    // therefore the second of them, and index 3 the null that ends the array.
    EXPECT_STREQ(check->in_args[1]->signature, "a{ss}");
    EXPECT_EQ(check->in_args[3], nullptr);
    const GDBusPropertyInfo* level = g_dbus_interface_info_lookup_property(built.get(), "LogLevel");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
}
