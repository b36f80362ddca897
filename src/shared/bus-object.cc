// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-object.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bus-dispatch.h"
#include "bus-introspect.h"
#include "bus-route.h"
#include "glib-ptr.h"
#include "log.h"

namespace {

// Publishes objects described by member tables on a bus connection and answers the calls that
// reach them. GDBus hands each call to on_method_call() with the Registration as user data;
// property calls are answered through the getters and setters, other known methods go on to
// bus_dispatch_method(). The same getters supply the values for change signals, which find their
// object in the list of registrations, so an object has to be added before a signal is emitted for
// it. The Registration holds plain pointers: table and userdata must stay valid as long as the
// object is registered.
struct Registration {
    GDBusConnection* bus;
    const BusObjectImplementation* object;
    void* userdata;
};

// Every object we registered, so that change signals find the getters. Owned by GDBus once
// registered; removed by its free function.
std::vector<Registration*> registrations;

const Registration* find_registration(GDBusConnection* bus, const char* path, const char* interface) {
    for (const Registration* r : registrations)
        if (r->bus == bus && strcmp(r->object->path, path) == 0 &&
            strcmp(r->object->interface, interface) == 0)
            return r;
    return nullptr;
}

// A getter's exception and a value of the wrong type both turn into a negative errno here, so
// value is to be used only when the result is 0.
int call_getter(const Registration& reg, const BusMember& member, GDBusMessage* key, GVariantPtr& value,
                BusError& error) noexcept {
    try {
        BusReply reply{key};
        int r = member.getter(reg.bus, reg.object->path, reg.object->interface, member.name, reply,
                              reg.userdata, error);
        if (r < 0)
            return r;
        value.reset(reply.steal_value());
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE(member.signature))) {
            log_error("Property %s produced no value of type %s.", member.name, member.signature);
            return -EBADMSG;
        }
        return 0;
    } catch (...) {
        return log_exception();
    }
}

// Builds the a{sv} of the named properties (all when names is empty), each read for key.
int collect_properties(const Registration& reg, GDBusMessage* key, std::initializer_list<const char*> names,
                       GVariantBuilder* builder, BusError& error) {
    auto add = [&](const BusMember& m) {
        GVariantPtr value;
        int r = call_getter(reg, m, key, value, error);
        if (r < 0)
            return r;
        g_variant_builder_add(builder, "{sv}", m.name, value.get());
        return 0;
    };
    // No names means every property of the table, in its order. The first getter that fails ends
    // the collection, and the caller then has to clear the builder.
    if (names.size() == 0) {
        for (size_t i = 0; i < reg.object->n_members; i++) {
            const BusMember& m = reg.object->members[i];
            if (m.kind != BusMember::Kind::Property)
                continue;
            int r = add(m);
            if (r < 0)
                return r;
        }
        return 0;
    }
    for (const char* name : names) {
        const BusMember* m = bus_find_member(*reg.object, BusMember::Kind::Property, name);
        if (!m)
            return -EINVAL;
        int r = add(*m);
        if (r < 0)
            return r;
    }
    return 0;
}

// The invocation stays the caller's until it is answered, so that an exception still finds it.
void handle_properties_call(const Registration& reg, const char* method, GVariant* parameters,
                            GObjectPtr<GDBusMethodInvocation>& invocation) {
    // Borrowed from the invocation, so it is used only before release() hands that on.
    GDBusMessage* key = g_dbus_method_invocation_get_message(invocation.get());
    BusError error;
    if (strcmp(method, "Get") == 0) {
        const char* name = nullptr;
        // The interface argument is skipped, since the registration stands for just one. The "&s"
        // name points into parameters and is not freed.
        g_variant_get(parameters, "(&s&s)", nullptr, &name);
        const BusMember* m = bus_find_member(*reg.object, BusMember::Kind::Property, name);
        GVariantPtr value;
        int r = m ? call_getter(reg, *m, key, value, error) : -EINVAL;
        if (r < 0)
            return bus_return_error(invocation.release(), r, error);
        g_dbus_method_invocation_return_value(invocation.release(), g_variant_new("(v)", value.get()));
    } else if (strcmp(method, "GetAll") == 0) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        int r = collect_properties(reg, key, {}, &builder, error);
        if (r < 0) {
            // On success g_variant_new() consumes the builder; on this path nothing does, so the
            // values collected so far are dropped here.
            g_variant_builder_clear(&builder);
            return bus_return_error(invocation.release(), r, error);
        }
        g_dbus_method_invocation_return_value(invocation.release(), g_variant_new("(a{sv})", &builder));
    } else if (strcmp(method, "Set") == 0) {
        const char* name = nullptr;
        GVariant* raw = nullptr;
        g_variant_get(parameters, "(&s&sv)", nullptr, &name, &raw);
        // Unlike "&s", "v" hands out a new reference, which is dropped when this branch ends. A
        // setter that finishes its work later needs a reference of its own.
        GVariantPtr value{raw};
        const BusMember* m = bus_find_member(*reg.object, BusMember::Kind::Property, name);
        if (!m || !m->setter)  // the router has refused it already
            return bus_return_error(invocation.release(), -EINVAL);
        m->setter(invocation.release(), name, value.get(), reg.userdata);
    } else {
        bus_error_setf(error, BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.", method);
        bus_return_error(invocation.release(), -EINVAL, error);
    }
}

void on_method_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer userdata) noexcept {
    GObjectPtr<GDBusMethodInvocation> owned{invocation};  // GDBus hands us the reference
    const auto& reg = *static_cast<const Registration*>(userdata);
    try {
        if (strcmp(interface, "org.freedesktop.DBus.Properties") == 0)
            return handle_properties_call(reg, method, parameters, owned);

        const BusMember* m = bus_find_member(*reg.object, BusMember::Kind::Method, method);
        if (!m) {
            BusError error;
            bus_error_setf(error, BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.", method);
            return bus_return_error(owned.release(), -EINVAL, error);
        }
        bus_dispatch_method(std::move(owned), m, reg.userdata);
    } catch (...) {
        // Whatever failed on the way in, the caller gets an answer rather than a time-out.
        int r = log_exception();
        // Still set only if nobody took the invocation over. Once released or moved on, it is
        // answered by whoever has it, and must not be answered twice.
        if (owned)
            bus_return_error(owned.release(), r);
    }
}

void registration_free(gpointer p) noexcept {
    std::unique_ptr<Registration> reg{static_cast<Registration*>(p)};
    // The entry leaves the list before reg frees the memory at the end of the function, so
    // find_registration() meets no dangling pointer.
    std::erase(registrations, reg.get());
}

// Without property functions, GDBus passes Get, GetAll and Set to on_method_call() like other
// calls. That gives handle_properties_call() the message to use as key, and lets a setter answer
// the invocation itself.
const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

int bus_add_implementation(GDBusConnection* bus, const BusObjectImplementation& object, void* userdata) {
    // GDBus keeps a reference of its own.
    GDBusInterfaceInfoPtr info = bus_interface_info(object);
    auto reg = std::make_unique<Registration>(Registration{bus, &object, userdata});
    GError* raw = nullptr;
    // reg stays ours during the call: if registration fails, the unique_ptr frees it.
    guint id = g_dbus_connection_register_object(bus, object.path, info.get(), &vtable, reg.get(),
                                                 registration_free, &raw);
    GErrorPtr error{raw};
    if (id == 0)
        return log_error_errno(EEXIST, "Failed to register object %s: %s", object.path, error->message);
    registrations.push_back(reg.release());  // now owned by GDBus, freed through registration_free
    bus_route_add_object(bus, object);
    return 0;
}

int bus_emit_properties_changed(GDBusConnection* bus, const char* path, const char* interface,
                                std::initializer_list<const char*> properties) {
    const Registration* reg = find_registration(bus, path, interface);
    if (!reg)
        return -ENOENT;
    // Created before its contents, because the getters run with this message as their key, as they
    // do with the call's message for Get.
    GObjectPtr<GDBusMessage> signal{
        g_dbus_message_new_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged")};
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    BusError error;
    int r = collect_properties(*reg, signal.get(), properties, &changed, error);
    if (r < 0) {
        g_variant_builder_clear(&changed);
        return r;
    }
    const char* const no_invalidated[] = {nullptr};
    // Each changed property goes out with its new value, so the list of invalidated names stays
    // empty. g_variant_new() ends the builder, and the message takes over the floating body.
    g_dbus_message_set_body(signal.get(), g_variant_new("(sa{sv}^as)", interface, &changed, no_invalidated));
    GError* raw = nullptr;
    // Success means queued, not delivered. A closed connection gives G_IO_ERROR_CLOSED, and so
    // -ECONNRESET.
    if (!g_dbus_connection_send_message(bus, signal.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw)) {
        GErrorPtr e{raw};
        return bus_error_to_errno(e.get());
    }
    return 0;
}
