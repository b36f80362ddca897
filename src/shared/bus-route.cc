// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-route.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "bus-error.h"
#include "glib-ptr.h"
#include "string-util.h"

namespace {

// Checks incoming method calls against the registered objects before GDBus dispatches them, and
// fills in an interface the caller left out. bus_route_add_object() fills the list and installs
// on_message() with a connection's first object. For a method call, route_call() writes its
// decision into a Route, and on_message() then passes the message on, passes a changed copy, or
// answers it and drops it. The list is shared by two threads, so its lock is held while a call is
// routed.
constexpr const char* PEER = "org.freedesktop.DBus.Peer";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";

// GDBus serves these itself, except Properties, which it hands to our method_call.
struct StandardMethod {
    const char* interface;
    const char* member;
    // Without the outer parentheses, the form in which g_dbus_message_get_signature() gives it.
    const char* signature;
};
constexpr StandardMethod standard_methods[] = {
    {PEER, "Ping", ""},        {PEER, "GetMachineId", ""},  {INTROSPECTABLE, "Introspect", ""},
    {PROPERTIES, "Get", "ss"}, {PROPERTIES, "GetAll", "s"}, {PROPERTIES, "Set", "ssv"},
};

using Objects = std::vector<const BusObjectImplementation*>;

// Written on the loop thread when an object is added, read by the filter on GDBus's worker thread.
struct Routes {
    // Adding an object can move the vector's storage, so a reader holds this for its whole walk.
    std::mutex lock;
    // Borrowed, not copied: an object must stay valid for as long as calls can arrive.
    Objects objects;
};

constexpr const char* ROUTES_KEY = "velkor-bus-routes";

// GDBus introspects the nodes above an object too, and answers Peer on any path.
enum class Place { Nowhere, Above, Object };

// Object wins over Above, so finding a node below path does not end the search: a later entry may
// sit at path itself.
Place place_of(const Objects& objects, std::string_view path) {
    Place place = Place::Nowhere;
    for (const BusObjectImplementation* o : objects) {
        std::string_view p{o->path};
        if (p == path)
            return Place::Object;
        // p is longer than path here, since equal ones returned already, so the index is in range.
        // With p = "/a/bc", the path "/a" is followed by '/' and counts, while "/a/b" is followed
        // by 'c' and does not. "/" ends in the slash itself and needs its own test.
        if (p.starts_with(path) && (path == "/" || p[path.size()] == '/'))
            place = Place::Above;
    }
    return place;
}

bool is_standard_interface(std::string_view interface) {
    return interface == PEER || interface == INTROSPECTABLE || interface == PROPERTIES;
}

// Properties is accepted on an object even if it has no properties; the property routing below
// then picks the answer.
bool standard_interface_at(std::string_view interface, Place place) {
    if (interface == PEER)
        return true;
    if (interface == INTROSPECTABLE)
        return place != Place::Nowhere;
    return interface == PROPERTIES && place == Place::Object;
}

const StandardMethod* find_standard_method(std::string_view interface, std::string_view member) {
    for (const StandardMethod& s : standard_methods)
        if (interface == s.interface && member == s.member)
            return &s;
    return nullptr;
}

// One path can carry several interfaces, each an entry of its own, so both must match.
const BusObjectImplementation* find_object(const Objects& objects, std::string_view path,
                                           std::string_view interface) {
    for (const BusObjectImplementation* o : objects)
        if (path == o->path && interface == o->interface)
            return o;
    return nullptr;
}

bool has_properties(const BusObjectImplementation& object) {
    for (size_t i = 0; i < object.n_members; i++)
        if (object.members[i].kind == BusMember::Kind::Property)
            return true;
    return false;
}

// What becomes of one call: it goes on as it came, or with another interface field or arguments,
// or it is answered here.
struct Route {
    // Null keeps the message's own field. Otherwise it points to static text or into a registered
    // object, so it stays usable after the lock is released.
    const char* interface = nullptr;
    // Null keeps the arguments as they came.
    GVariantPtr body;
    bool no_properties = false;  // answered with an empty property list
    // Once set, it decides the answer, whatever the other fields hold.
    BusError error;
};

void set_ambiguous(Route& route, const char* path, const std::string& what) {
    bus_error_setf(route.error, BUS_ERROR_INVALID_ARGS,
                   "More than one interface of %s has %s; the call must name one.", path, what.c_str());
}

void set_unknown_object(Route& route, const char* path) {
    bus_error_setf(route.error, BUS_ERROR_UNKNOWN_OBJECT, "Unknown object %s.", path);
}

void set_unknown_interface(Route& route, const char* path, const char* interface) {
    bus_error_setf(route.error, BUS_ERROR_UNKNOWN_INTERFACE, "Object %s has no interface %s.", path,
                   strtrunc(interface).c_str());
}

void set_unknown_property(Route& route, const char* path, const char* name) {
    bus_error_setf(route.error, BUS_ERROR_UNKNOWN_PROPERTY, "Object %s has no property %s.", path,
                   strtrunc(name).c_str());
}

// Without an interface field, the member's name alone picks the interface, if only one has it.
void route_member(const Objects& objects, const char* path, Place place, const char* member, Route& route) {
    const char* found = nullptr;
    size_t n = 0;
    // Standard interfaces count only where they are served: on an unknown path, only Peer's
    // methods can match.
    for (const StandardMethod& s : standard_methods)
        if (strcmp(s.member, member) == 0 && standard_interface_at(s.interface, place)) {
            found = s.interface;
            n++;
        }
    for (const BusObjectImplementation* o : objects)
        if (strcmp(o->path, path) == 0 && bus_find_member(*o, BusMember::Kind::Method, member)) {
            found = o->interface;
            n++;
        }
    // For an object with one interface that has its own method Get, the Properties Get counts as
    // well: n is 2 and the call is refused. Without that method n is 1 and the call goes to
    // Properties.
    if (n == 1)
        route.interface = found;
    else if (n > 1)
        set_ambiguous(route, path, std::string{"the method "} + member);
    else if (place == Place::Nowhere)
        set_unknown_object(route, path);
    else
        bus_error_setf(route.error, BUS_ERROR_UNKNOWN_METHOD, "Object %s has no method %s.", path, member);
}

// An empty interface name in the arguments stands for the one interface of the object that has the
// property (Get, Set) or has properties at all (GetAll).
const BusObjectImplementation* find_property_owner(const Objects& objects, const char* path, const char* name,
                                                   size_t& n) {
    // Ends up as the last match, so it names the owner only when n is 1; callers must look at n
    // first.
    const BusObjectImplementation* found = nullptr;
    n = 0;
    for (const BusObjectImplementation* o : objects)
        if (strcmp(o->path, path) == 0 &&
            (name ? bus_find_member(*o, BusMember::Kind::Property, name) != nullptr : has_properties(*o))) {
            found = o;
            n++;
        }
    return found;
}

void route_get_all(const Objects& objects, const char* path, const char* interface, Route& route) {
    if (*interface == '\0') {
        size_t n = 0;
        const BusObjectImplementation* o = find_property_owner(objects, path, nullptr, n);
        if (n > 1)
            return set_ambiguous(route, path, "properties");
        // Asking for all properties of an object that has none gets an empty list, not an error.
        if (!o) {
            route.no_properties = true;
            return;
        }
        // g_variant_new() returns a floating reference; sinking it gives the route a reference of
        // its own.
        route.body.reset(g_variant_ref_sink(g_variant_new("(s)", o->interface)));
        return;
    }
    // The named interface is registered here, so the call goes on unchanged.
    if (find_object(objects, path, interface))
        return;
    // The standard interfaces have no properties; GDBus calls them unknown here.
    if (!is_standard_interface(interface))
        return set_unknown_interface(route, path, interface);
    route.no_properties = true;
}

// Relies on route_call() having matched the signature: the children read here exist and have the
// expected types, with the interface first, then the property name for Get and Set, then the value
// for Set.
void route_properties(const Objects& objects, const char* path, std::string_view method, GVariant* body,
                      Route& route) {
    const char* interface = nullptr;
    // "&s" borrows the text from body, so it is valid only while the message is.
    g_variant_get_child(body, 0, "&s", &interface);
    if (method == "GetAll")
        return route_get_all(objects, path, interface, route);

    const char* name = nullptr;
    g_variant_get_child(body, 1, "&s", &name);
    const BusObjectImplementation* o = nullptr;
    if (*interface == '\0') {
        size_t n = 0;
        o = find_property_owner(objects, path, name, n);
        if (n > 1)
            return set_ambiguous(route, path, "the property " + strtrunc(name));
        if (o && method == "Get") {
            route.body.reset(g_variant_ref_sink(g_variant_new("(ss)", o->interface, name)));
        } else if (o) {
            GVariantPtr value{g_variant_get_child_value(body, 2)};
            // Child 2 already has type v. "@v" puts it in as it is, where "v" would wrap it in a
            // second variant.
            route.body.reset(g_variant_ref_sink(g_variant_new("(ss@v)", o->interface, name, value.get())));
        }
    } else {
        o = find_object(objects, path, interface);
        if (!o && !is_standard_interface(interface))
            return set_unknown_interface(route, path, interface);
    }
    // o is null when no interface has the property or a standard interface was named; both end as
    // an unknown property.
    const BusMember* property = o ? bus_find_member(*o, BusMember::Kind::Property, name) : nullptr;
    if (!property)
        return set_unknown_property(route, path, name);
    // A body rewritten above does no harm here, because on_message() looks at the error first.
    if (method == "Set" && !property->setter)
        bus_error_setf(route.error, BUS_ERROR_PROPERTY_READ_ONLY, "Property %s is read-only.", name);
}

// Leaves route empty when the call may go on as it came. The order of the checks picks the error:
// the object, then the interface, then the method. Arguments are compared only for the standard
// methods.
void route_call(const Objects& objects, GDBusMessage* call, Route& route) {
    const char* path = g_dbus_message_get_path(call);
    const char* member = g_dbus_message_get_member(call);
    if (!path || !member)  // GDBus refuses such a message before any filter sees it
        return;
    Place place = place_of(objects, path);
    const char* interface = g_dbus_message_get_interface(call);
    if (!interface) {
        route_member(objects, path, place, member, route);
        if (!route.interface)
            return;
        // The interface found by name goes through the same checks as one the caller gave,
        // including the signature.
        interface = route.interface;
    }

    if (is_standard_interface(interface)) {
        // With one object at "/a/b", Properties on "/a" is an unknown interface, as that node
        // exists, while on "/x" the object is unknown.
        if (!standard_interface_at(interface, place))
            return place == Place::Nowhere ? set_unknown_object(route, path)
                                           : set_unknown_interface(route, path, interface);
        const StandardMethod* method = find_standard_method(interface, member);
        if (!method) {
            bus_error_setf(route.error, BUS_ERROR_UNKNOWN_METHOD, "Interface %s has no method %s.", interface,
                           member);
            return;
        }
        // Null for a call without a signature field, which counts as no arguments.
        const char* signature = g_dbus_message_get_signature(call);
        if (strcmp(signature ? signature : "", method->signature) != 0) {
            bus_error_setf(route.error, BUS_ERROR_INVALID_ARGS, "Method %s takes arguments (%s), not (%s).",
                           member, method->signature, signature ? signature : "");
            return;
        }
        if (std::string_view{method->interface} == PROPERTIES)
            route_properties(objects, path, member, g_dbus_message_get_body(call), route);
        return;
    }

    if (place == Place::Nowhere)
        return set_unknown_object(route, path);
    // On a node above an object nothing has this exact path, so the interface is reported as
    // unknown, not the object.
    const BusObjectImplementation* o = find_object(objects, path, interface);
    if (!o)
        return set_unknown_interface(route, path, interface);
    if (!bus_find_member(*o, BusMember::Kind::Method, member))
        bus_error_setf(route.error, BUS_ERROR_UNKNOWN_METHOD, "Interface %s has no method %s.", interface,
                       member);
}

// Answers on GDBus's worker thread, which may send; the call goes no further.
void answer(GDBusConnection* bus, GDBusMessage* call, const Route& route) {
    // The caller wants no reply, not even an error, so dropping the call is enough.
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
        return;
    GObjectPtr<GDBusMessage> reply;
    if (route.error.is_set()) {
        reply.reset(g_dbus_message_new_method_error_literal(call, route.error.name.c_str(),
                                                            route.error.message.c_str()));
    } else {
        reply.reset(g_dbus_message_new_method_reply(call));
        // The empty a{sv} that GetAll returns when there is nothing to list; the message takes
        // over the floating variant.
        g_dbus_message_set_body(
            reply.get(), g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }
    g_dbus_connection_send_message(bus, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                         gpointer userdata) noexcept {
    // Outgoing messages, signals and replies to our own calls pass untouched.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    GObjectPtr<GDBusMessage> call{message};  // the filter owns it
    auto& routes = *static_cast<Routes*>(userdata);
    Route route;
    try {
        // Released at the end of the try block, so replying and copying do not hold up a thread
        // that adds an object.
        std::lock_guard<std::mutex> guard{routes.lock};
        route_call(routes.objects, call.get(), route);
    } catch (...) {
        // Out of memory on a thread that must not log: GDBus answers the call as it came.
        return call.release();
    }
    if (route.error.is_set() || route.no_properties) {
        answer(bus, call.get(), route);
        // Null tells GDBus to drop the message, so it is not answered a second time.
        return nullptr;
    }
    if (!route.interface && !route.body)
        return call.release();
    // A received message is locked; what GDBus dispatches instead is a changed copy.
    GObjectPtr<GDBusMessage> copy{g_dbus_message_copy(call.get(), nullptr)};
    if (!copy)
        return call.release();
    // Both changes can apply to one call: a Get with no interface field and an empty first
    // argument gets Properties in the header and the owner's name in the body.
    if (route.interface)
        g_dbus_message_set_interface(copy.get(), route.interface);
    if (route.body)
        g_dbus_message_set_body(copy.get(), route.body.get());
    return copy.release();
}

void routes_free(gpointer p) noexcept {
    std::unique_ptr<Routes> owned{static_cast<Routes*>(p)};
}

}  // namespace

// The lookup and creation of Routes run outside its lock, so two first calls for one connection
// must not overlap; keep them on the loop thread.
void bus_route_add_object(GDBusConnection* bus, const BusObjectImplementation& object) {
    auto* routes = static_cast<Routes*>(g_object_get_data(G_OBJECT(bus), ROUTES_KEY));
    if (!routes) {
        auto owned = std::make_unique<Routes>();
        routes = owned.get();
        // Freed with the connection, which runs no filter once it is being disposed.
        g_object_set_data_full(G_OBJECT(bus), ROUTES_KEY, owned.release(), routes_free);
        // Added once per connection, for its first object; a second filter would route each call
        // twice.
        g_dbus_connection_add_filter(bus, on_message, routes, nullptr);
    }
    std::lock_guard<std::mutex> guard{routes->lock};
    routes->objects.push_back(&object);
}
