/*
 * Serves D-Bus objects described by member tables, and translates between errno values, D-Bus
 * errors and GError. Registration turns a table into introspection XML, which GDBus checks
 * incoming calls against. A method call passes through on_method_call and dispatch_method, which
 * takes the caller's uid from the cache or asks the bus, and ends in bus_call_redispatch, where
 * the handler runs and its result becomes a reply; a handler that waited for an outside answer
 * enters there again. Property reads and change signals share call_getter. The registration list
 * and the uid cache are global and have no lock, so this code belongs on one thread.
 */
#include "bus.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string_view>

#include "event-loop.h"
#include "log.h"

namespace {

// One registered object. The connection and the implementation are borrowed, so the member table
// must outlive the registration; the parsed introspection data is owned and goes away with it.
struct Registration {
    GDBusConnection* bus;
    const BusObjectImplementation* object;
    void* userdata;
    GDBusNodeInfoPtr info;
};

// Every object we registered, so that change signals find the getters. Owned by GDBus once
// registered; removed by its free function.
std::vector<Registration*> registrations;

// Formats in two passes, one to measure and one to write. For "abc" n is 3, the buffer grows to 4
// to give vsnprintf room for its terminating null, and is then cut back to 3. A formatting failure
// gives an empty string.
std::string vformat(const char* format, va_list ap) {
    // A pass uses up its va_list, so measuring works on a copy and leaves ap for the writing.
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, ap);
        out.resize(static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    return out;
}

// The kind is part of the match, so a property and a method may share a name. The result points
// into the object's table; null means there is no such member.
const BusMember* find_member(const BusObjectImplementation& object, BusMember::Kind kind, const char* name) {
    for (size_t i = 0; i < object.n_members; i++)
        if (object.members[i].kind == kind && strcmp(object.members[i].name, name) == 0)
            return &object.members[i];
    return nullptr;
}

const Registration* find_registration(GDBusConnection* bus, const char* path, const char* interface) {
    for (const Registration* r : registrations)
        if (r->bus == bus && strcmp(r->object->path, path) == 0 &&
            strcmp(r->object->interface, interface) == 0)
            return r;
    return nullptr;
}

// Reads one property. A getter that leaves no value, or one of another type than the table
// announces, yields -EBADMSG, so a client never gets a value that contradicts the introspection
// data.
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
    } catch (const std::bad_alloc&) {
        return log_oom();
    }
}

// Builds the a{sv} of the named properties (all when names is empty), each read for key.
int collect_properties(const Registration& reg, GDBusMessage* key, std::initializer_list<const char*> names,
                       GVariantBuilder* builder, BusError& error) {
    // The first failure ends the collection and leaves the builder partly filled; both callers
    // then clear it and send no properties at all.
    auto add = [&](const BusMember& m) {
        GVariantPtr value;
        int r = call_getter(reg, m, key, value, error);
        if (r < 0)
            return r;
        g_variant_builder_add(builder, "{sv}", m.name, value.get());
        return 0;
    };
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
        const BusMember* m = find_member(*reg.object, BusMember::Kind::Property, name);
        if (!m)
            return -EINVAL;
        int r = add(*m);
        if (r < 0)
            return r;
    }
    return 0;
}

// Answers with error if it is set, otherwise with the name and text that belong to r, a negative
// errno. GDBus takes over the reference to the invocation, hence the release() at the calls.
void return_error(GDBusMethodInvocation* invocation, int r, const BusError& error) {
    if (error.is_set()) {
        g_dbus_method_invocation_return_dbus_error(invocation, error.name.c_str(), error.message.c_str());
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, bus_error_name_from_errno(-r), strerror(-r));
}

// Each branch hands the invocation on exactly once, to a reply, an error or the setter, and leaves
// it alone afterwards. The interface argument is skipped because GDBus has already picked the
// registration by it.
void handle_properties_call(const Registration& reg, const char* method, GVariant* parameters,
                            GObjectPtr<GDBusMethodInvocation> invocation) {
    GDBusMessage* key = g_dbus_method_invocation_get_message(invocation.get());
    BusError error;
    if (strcmp(method, "Get") == 0) {
        const char* name = nullptr;
        // With & the string is borrowed from parameters, not copied: it must not be freed and
        // lives no longer than they do.
        g_variant_get(parameters, "(&s&s)", nullptr, &name);
        const BusMember* m = find_member(*reg.object, BusMember::Kind::Property, name);
        GVariantPtr value;
        int r = m ? call_getter(reg, *m, key, value, error) : -EINVAL;
        if (r < 0)
            return return_error(invocation.release(), r, error);
        g_dbus_method_invocation_return_value(invocation.release(), g_variant_new("(v)", value.get()));
    } else if (strcmp(method, "GetAll") == 0) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        int r = collect_properties(reg, key, {}, &builder, error);
        if (r < 0) {
            g_variant_builder_clear(&builder);
            return return_error(invocation.release(), r, error);
        }
        // Building the tuple ends and consumes the builder, so there is nothing to clear here,
        // unlike on the error path.
        g_dbus_method_invocation_return_value(invocation.release(), g_variant_new("(a{sv})", &builder));
    } else if (strcmp(method, "Set") == 0) {
        const char* name = nullptr;
        GVariant* raw = nullptr;
        g_variant_get(parameters, "(&s&sv)", nullptr, &name, &raw);
        // The format v hands out a new reference, unlike &s, so it needs an owner.
        GVariantPtr value{raw};
        const BusMember* m = find_member(*reg.object, BusMember::Kind::Property, name);
        if (!m || !m->setter) {
            bus_error_setf(error, BUS_ERROR_ACCESS_DENIED, "Property %s is not writable.", name);
            return return_error(invocation.release(), -EPERM, error);
        }
        m->setter(invocation.release(), name, value.get(), reg.userdata);
    } else {
        bus_error_setf(error, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method %s.", method);
        return_error(invocation.release(), -EINVAL, error);
    }
}

// Unique names of the callers and their uids. The bus never hands out a unique name twice, so an
// entry cannot go stale; the bound keeps a client that connects over and over from growing it.
struct CachedUid {
    std::string name;
    uid_t uid;
};
constexpr size_t UID_CACHE_MAX = 64;
std::deque<CachedUid> uid_cache;

std::optional<uid_t> uid_cache_find(std::string_view name) {
    for (const CachedUid& c : uid_cache)
        if (c.name == name)
            return c.uid;
    return std::nullopt;
}

// Entries leave in the order they came: with 64 stored, a new caller pushes out the oldest,
// however recently that one was used, and an evicted caller is simply looked up again. Two lookups
// for one caller can be under way at once; the second answer finds the name present and is
// dropped.
void uid_cache_add(std::string name, uid_t uid) {
    if (uid_cache_find(name))
        return;
    if (uid_cache.size() >= UID_CACHE_MAX)
        uid_cache.pop_front();
    uid_cache.push_back(CachedUid{std::move(name), uid});
}

// A method call whose handler waits for the caller's uid.
struct CredentialWait {
    GObjectPtr<GDBusMethodInvocation> invocation;  // null once answered
    const BusMember* member = nullptr;
    void* userdata = nullptr;
    std::string sender;
    EventWorkGuard work;  // the idle exit waits for the answer
};

// The handler runs once the caller's uid is known, so that it can authorize root at once and
// runs a second time only after polkit answered.
void dispatch_method(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member, void* userdata) {
    // Borrowed from the invocation's message. It stays valid after the move into wait below, which
    // then keeps the invocation.
    const char* sender = g_dbus_method_invocation_get_sender(invocation.get());
    if (!sender)  // a peer-to-peer connection: no bus to ask
        return bus_call_redispatch(std::move(invocation), member, userdata, std::nullopt);
    if (std::optional<uid_t> uid = uid_cache_find(sender))
        return bus_call_redispatch(std::move(invocation), member, userdata, uid);

    auto wait = std::make_shared<CredentialWait>();
    GDBusConnection* bus = g_dbus_method_invocation_get_connection(invocation.get());
    wait->invocation = std::move(invocation);
    wait->member = member;
    wait->userdata = userdata;
    wait->sender = sender;
    // The reference is weak because the guard is a member of wait: a shared one would keep wait
    // alive through itself. Whichever comes first, the stop or the uid, moves the invocation out;
    // the other finds it null and does nothing, so the call is answered once.
    wait->work.set_on_stop([ref = std::weak_ptr<CredentialWait>{wait}] {
        std::shared_ptr<CredentialWait> w = ref.lock();
        if (w && w->invocation)
            bus_reply_stopping(std::move(w->invocation));
    });
    // The callback keeps wait alive until the answer is handled. A failed lookup refuses the call
    // instead of running the handler without a uid; only a connection without a bus gets that
    // treatment.
    bus_get_sender_uid_async(bus, sender, [wait](int r, uid_t uid) {
        if (!wait->invocation)
            return;
        if (r < 0) {
            log_error_errno(r, "Failed to look up the credentials of %s: %m", wait->sender.c_str());
            BusError error;
            bus_error_set_errnof(error, r, "Failed to look up the caller's credentials: %m");
            return return_error(wait->invocation.release(), r, error);
        }
        bus_call_redispatch(std::move(wait->invocation), wait->member, wait->userdata, uid);
    });
}

// Entered for property calls as well as methods, since the vtable has no property functions. It
// owns the invocation from the first line on, so each path has to pass it on.
void on_method_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer userdata) noexcept {
    GObjectPtr<GDBusMethodInvocation> owned{invocation};  // GDBus hands us the reference
    const auto& reg = *static_cast<const Registration*>(userdata);
    if (strcmp(interface, "org.freedesktop.DBus.Properties") == 0)
        return handle_properties_call(reg, method, parameters, std::move(owned));

    const BusMember* m = find_member(*reg.object, BusMember::Kind::Method, method);
    if (!m) {
        BusError error;
        bus_error_setf(error, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method %s.", method);
        return return_error(owned.release(), -EINVAL, error);
    }
    try {
        dispatch_method(std::move(owned), m, reg.userdata);
    } catch (const std::bad_alloc&) {
        log_oom();
    }
}

// Introspection XML of one interface, built from its member table.
std::string bus_interface_xml(const BusObjectImplementation& object) {
    std::string xml = std::string{"  <interface name=\""} + object.interface + "\">\n";
    for (size_t i = 0; i < object.n_members; i++) {
        const BusMember& m = object.members[i];
        if (m.kind == BusMember::Kind::Property) {
            xml += std::string{"    <property name=\""} + m.name + "\" type=\"" + m.signature +
                   "\" access=\"" + (m.setter ? "readwrite" : "read") + "\">\n";
            // D-Bus takes a missing annotation to mean true, so a property without
            // BUS_EMITS_CHANGE has to say false.
            xml +=
                std::string{
                    "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\""} +
                ((m.flags & BUS_EMITS_CHANGE) ? "true" : "false") + "\"/>\n";
            xml += "    </property>\n";
            continue;
        }
        xml += std::string{"    <method name=\""} + m.name + "\">\n";
        // Cuts the signature into one complete type per argument name. For "sasb" with three
        // names, type stands at "sasb", "asb" and "b" in turn, which gives s, as and b.
        const char* type = m.signature;
        for (const char* arg : m.args) {
            if (!arg)
                break;
            const char* end = nullptr;
            // With more names than types, the scan meets an empty rest and the assertion fails.
            assert_se(g_variant_type_string_scan(type, nullptr, &end));
            xml += "      <arg type=\"" + std::string{type, end} + "\" name=\"" + arg +
                   "\" direction=\"in\"/>\n";
            type = end;
        }
        // Anything left over means fewer names than types.
        assert_se(*type == '\0');
        xml += "    </method>\n";
    }
    xml += "  </interface>\n";
    return xml;
}

// GDBus calls this when the object is unregistered or its connection goes away. The pointer leaves
// the list before the registration is deleted at the end of the scope, so find_registration does
// not meet a dangling entry.
void registration_free(gpointer p) noexcept {
    std::unique_ptr<Registration> reg{static_cast<Registration*>(p)};
    std::erase(registrations, reg.get());
}

// The two null functions are those for reading and writing properties. Without them GDBus passes
// Get, GetAll and Set to on_method_call.
const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

// Returns a negative errno to go with the name, so that a caller can set the error and return in
// one statement. Names without a case of their own, such as UnknownMethod, give -EINVAL; the
// client still sees the exact name, because return_error prefers a set error to the errno.
int bus_error_setf(BusError& error, const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    error.name = name;
    error.message = vformat(format, ap);
    va_end(ap);
    if (strcmp(name, BUS_ERROR_NO_MEMORY) == 0)
        return -ENOMEM;
    if (strcmp(name, BUS_ERROR_ACCESS_DENIED) == 0 ||
        strcmp(name, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) == 0)
        return -EACCES;
    if (strcmp(name, BUS_ERROR_NOT_SUPPORTED) == 0)
        return -EOPNOTSUPP;
    return -EINVAL;
}

// Takes the errno with either sign and returns it negative: EACCES and -EACCES both set
// BUS_ERROR_ACCESS_DENIED and return -EACCES.
int bus_error_set_errnof(BusError& error, int errnum, const char* format, ...) {
    errnum = std::abs(errnum);
    // Done before the formatting, with errnum instead of the global errno, which may have changed
    // by now.
    std::string expanded = log_expand_percent_m(format, errnum);
    va_list ap;
    va_start(ap, format);
    error.name = bus_error_name_from_errno(errnum);
    error.message = vformat(expanded.c_str(), ap);
    va_end(ap);
    return -errnum;
}

// Accepts either sign. The result is a constant or a per-thread buffer that the next call with an
// unlisted errno overwrites, so it has to be used or copied at once.
const char* bus_error_name_from_errno(int errnum) {
    switch (std::abs(errnum)) {
        case ENOMEM:
            return BUS_ERROR_NO_MEMORY;
        case EPERM:
        case EACCES:
            return BUS_ERROR_ACCESS_DENIED;
        case EINVAL:
            return BUS_ERROR_INVALID_ARGS;
        case EOPNOTSUPP:
            return BUS_ERROR_NOT_SUPPORTED;
        case ENOENT:
            return "org.freedesktop.DBus.Error.FileNotFound";
        case EEXIST:
            return "org.freedesktop.DBus.Error.FileExists";
        case ETIMEDOUT:
            return "org.freedesktop.DBus.Error.Timeout";
        case EIO:
            return "org.freedesktop.DBus.Error.IOError";
        default:
            break;
    }
    // Names stay stable for clients: "System.Error.EROFS" and the like.
    static thread_local std::string name;
    // Null for a number without a known name, which is then reported as EIO.
    const char* e = strerrorname_np(std::abs(errnum));
    name = std::string{"System.Error."} + (e ? e : "EIO");
    return name.c_str();
}

// GDBus puts the name of a remote error in front of its message; that prefix is removed here for
// readers. This happens on a copy, because bus_error_to_errno needs the prefix to recognize the
// error as remote. Without a GError the text comes from errnum.
std::string bus_error_message(const GError* error, int errnum) {
    if (!error)
        return strerror(std::abs(errnum));
    GErrorPtr copy{g_error_copy(error)};
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message;
}

// The result is negative in each case, even for null, so a failed call cannot pass for success.
// This is no exact inverse of bus_error_name_from_errno: ENOENT goes out as FileNotFound, which
// has no case here and comes back as -EIO.
int bus_error_to_errno(const GError* error) {
    if (!error)
        return -EIO;
    // Remote errors come first: GDBus files names it has no mapping for under G_IO_ERROR, and the
    // switch below would not look at the name.
    if (g_dbus_error_is_remote_error(error)) {
        GCharPtr name{g_dbus_error_get_remote_error(error)};
        std::string_view n{name.get()};
        if (n == BUS_ERROR_NO_MEMORY)
            return -ENOMEM;
        if (n == BUS_ERROR_ACCESS_DENIED)
            return -EACCES;
        if (n == BUS_ERROR_INVALID_ARGS)
            return -EINVAL;
        if (n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            n == "org.freedesktop.DBus.Error.NameHasNoOwner")
            return -EHOSTDOWN;
        return -EIO;
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_NOT_FOUND:
                return -ENOENT;
            case G_IO_ERROR_PERMISSION_DENIED:
                return -EACCES;
            case G_IO_ERROR_CONNECTION_REFUSED:
                return -ECONNREFUSED;
            case G_IO_ERROR_TIMED_OUT:
                return -ETIMEDOUT;
            case G_IO_ERROR_INVALID_ARGUMENT:
                return -EINVAL;
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED:
                return -ECONNRESET;
            default:
                break;
        }
    }
    return -EIO;
}

// D-Bus has no null string, so a missing value is sent as an empty one, and string_arg turns that
// back into a missing value. A new GVariant has a floating reference; sinking it gives value_ one
// it can own.
int BusReply::append(const std::optional<std::string>& s) {
    value_.reset(g_variant_ref_sink(g_variant_new_string(s ? s->c_str() : "")));
    return 0;
}

// Builds an array of name=value strings, the index in values choosing the name. Missing and empty
// values are left out: from null, "" and "x" the sole item is name_of(2) followed by "=x". With
// nothing to list, the result is an empty array, still of type as.
int BusReply::append_assignments(std::span<const std::optional<std::string>> values,
                                 const char* (*name_of)(int)) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::string item;  // one buffer for every item
    for (size_t i = 0; i < values.size(); i++) {
        if (!values[i] || values[i]->empty())
            continue;
        item.assign(name_of(static_cast<int>(i))).append(1, '=').append(*values[i]);
        g_variant_builder_add_value(&builder, g_variant_new_string(item.c_str()));
    }
    value_.reset(g_variant_ref_sink(g_variant_builder_end(&builder)));
    return 0;
}

// A null body is sent as an empty tuple. Answering uses up the reference behind invocation_, and
// replied_ tells bus_call_redispatch neither to answer nor to drop it again.
int BusCall::reply_empty() {
    g_dbus_method_invocation_return_value(invocation_, nullptr);
    replied_ = true;
    return 0;
}

// Argument i has to exist and be a string; GDBus turns away calls that do not match the
// introspection data. The text is copied because s points into v, which is released on return.
std::optional<std::string> BusCall::string_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    const char* s = g_variant_get_string(v.get(), nullptr);
    if (!*s)
        return std::nullopt;
    return std::string{s};
}

// Empty strings are kept here, unlike in string_arg, so the result has as many items as the array
// that was sent.
std::vector<std::string> BusCall::strv_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    std::vector<std::string> out;
    size_t n = g_variant_n_children(v.get());
    out.reserve(n);
    for (size_t k = 0; k < n; k++) {
        GVariantPtr item{g_variant_get_child_value(v.get(), k)};
        out.emplace_back(g_variant_get_string(item.get(), nullptr));
    }
    return out;
}

bool BusCall::bool_arg(size_t i) const {
    GVariantPtr v{g_variant_get_child_value(parameters(), i)};
    return g_variant_get_boolean(v.get());
}

std::string bus_introspect_objects(std::initializer_list<const BusObjectImplementation*> objects) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    // The document stands for "/"; the format wants the names of child nodes relative to it.
    for (const BusObjectImplementation* o : objects) {
        // Leaving out the first slash turns "/a/b" into "a/b". The root path would leave an empty
        // name, so it is not accepted.
        assert_se(o->path[0] == '/' && o->path[1] != '\0');
        xml += std::string{" <node name=\""} + (o->path + 1) + "\">\n" + bus_interface_xml(*o) + " </node>\n";
    }
    xml += "</node>\n";
    return xml;
}

// The object is kept by address and userdata as given, so both have to stay valid for as long as
// the registration exists.
int bus_add_implementation(GDBusConnection* bus, const BusObjectImplementation& object, void* userdata) {
    std::string xml = "<node>\n" + bus_interface_xml(object) + "</node>\n";
    GError* raw = nullptr;
    GDBusNodeInfoPtr info{g_dbus_node_info_new_for_xml(xml.c_str(), &raw)};
    GErrorPtr error{raw};
    if (!info)
        return log_error_errno(EINVAL, "Invalid interface table of %s: %s", object.path, error->message);

    auto reg = std::make_unique<Registration>(Registration{bus, &object, userdata, std::move(info)});
    // reg keeps ownership until GDBus has accepted the object, so a refusal frees it on return;
    // after that, registration_free does.
    guint id = g_dbus_connection_register_object(bus, object.path, reg->info->interfaces[0], &vtable,
                                                 reg.get(), registration_free, &raw);
    error.reset(raw);
    if (id == 0)
        return log_error_errno(EEXIST, "Failed to register object %s: %s", object.path, error->message);
    registrations.push_back(reg.release());  // now owned by GDBus, freed through registration_free
    return 0;
}

// A handler can come through here twice with the same message: it returns 1 while
// bus_verify_polkit_async waits, and query_finish calls again with the answer. If it has not
// replied, its result decides: a negative errno becomes an error reply, 1 means that an answer
// will follow, and other values are a mistake in the handler.
void bus_call_redispatch(GObjectPtr<GDBusMethodInvocation> invocation, const BusMember* member,
                         void* userdata, std::optional<uid_t> sender_uid) {
    // Nothing is carried out once a stop was asked for, whatever was already queued.
    if (event_exiting())
        return bus_reply_stopping(std::move(invocation));
    BusCall call{invocation.get(), member, userdata, sender_uid};
    BusError error;
    int r;
    try {
        r = member->handler(call, userdata, error);
    } catch (const std::bad_alloc&) {
        r = log_oom();
    }
    // Checked before r, because a call takes one answer: a negative result from a handler that has
    // already replied is dropped.
    if (call.replied()) {
        (void)invocation.release();  // answering consumed our reference
        return;
    }
    if (r < 0)
        return return_error(invocation.release(), r, error);
    // Without this answer the caller would wait until its own time-out.
    if (r != 1) {
        log_error("Method %s returned without an answer.", member->name);
        return return_error(invocation.release(), -EIO, error);
    }
    // Pending: whoever will answer holds its own reference; ours goes with `invocation`.
}

void bus_reply_stopping(GObjectPtr<GDBusMethodInvocation> invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation.release(), BUS_ERROR_FAILED,
                                               "The service is stopping; the call was not carried out.");
}

// An empty list of names stands for all properties. An object not registered on this connection
// gives -ENOENT, and a single failing getter or unknown name means that no signal is sent.
int bus_emit_properties_changed(GDBusConnection* bus, const char* path, const char* interface,
                                std::initializer_list<const char*> properties) {
    const Registration* reg = find_registration(bus, path, interface);
    if (!reg)
        return -ENOENT;
    GObjectPtr<GDBusMessage> signal{
        g_dbus_message_new_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged")};
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    BusError error;
    // The signal message is the key for the getters, as the request message is for Get and GetAll,
    // so the values of one signal are read under one key.
    int r = collect_properties(*reg, signal.get(), properties, &changed, error);
    if (r < 0) {
        g_variant_builder_clear(&changed);
        return r;
    }
    // The third argument of PropertiesChanged names properties whose new value is not included.
    // Here the values go along, so it stays empty.
    const char* const no_invalidated[] = {nullptr};
    g_dbus_message_set_body(signal.get(), g_variant_new("(sa{sv}^as)", interface, &changed, no_invalidated));
    GError* raw = nullptr;
    // Success means that the message was queued, not that anyone has received it.
    if (!g_dbus_connection_send_message(bus, signal.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw)) {
        GErrorPtr e{raw};
        return bus_error_to_errno(e.get());
    }
    return 0;
}

// Blocks the thread until the reply or the default time-out of GDBus, so its main loop stands
// still meanwhile. The reply body is dropped; error is replaced in either case and is null after
// success.
int bus_call_method(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* member, GVariant* parameters, GErrorPtr& error) {
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_sync(bus, destination, path, interface, member, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw)};
    error.reset(raw);
    return reply ? 0 : bus_error_to_errno(error.get());
}

int bus_default_system(GObjectPtr<GDBusConnection>& bus) {
    GError* raw = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    GErrorPtr error{raw};
    if (!bus)
        return bus_error_to_errno(error.get());
    // A lost bus ends the loop through the event code, not through exit() inside GLib.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return 0;
}

namespace {

// The reply arrives after bus_request_name_async has returned, so the name is copied for the log
// messages.
struct NameRequest {
    std::string name;
};

// The process does not go on without its name: a failed request, like a name held elsewhere, ends
// the event loop with a negative code.
void on_request_name_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    std::unique_ptr<NameRequest> request{static_cast<NameRequest*>(userdata)};
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    GErrorPtr error{raw};
    if (!reply) {
        int r = bus_error_to_errno(error.get());
        log_error_errno(r, "Failed to request name %s: %s", request->name.c_str(),
                        bus_error_message(error.get(), r).c_str());
        return event_exit_current(r);
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // 1: primary owner, 4: already owner. Queued or refused means another process has it.
    if (answer != 1 && answer != 4) {
        log_error("Name %s is owned by another process, exiting.", request->name.c_str());
        return event_exit_current(-EEXIST);
    }
    log_debug("Acquired name %s.", request->name.c_str());
}

struct UidRequest {
    std::string sender;
    std::function<void(int, uid_t)> callback;
    EventWorkGuard work;  // the idle exit waits for the answer
};

void on_uid_reply(GObject* source, GAsyncResult* result, gpointer userdata) noexcept {
    std::unique_ptr<UidRequest> request{static_cast<UidRequest*>(userdata)};
    GError* raw = nullptr;
    GVariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
    GErrorPtr error{raw};
    try {
        // A failure is not cached, so the next call from this sender asks the bus again. The uid
        // passed along is a filler and must not be used when the result is negative.
        if (!reply)
            return request->callback(bus_error_to_errno(error.get()), static_cast<uid_t>(-1));
        guint32 uid = 0;
        g_variant_get(reply.get(), "(u)", &uid);
        // Stored before the callback runs, so that lookups made from there already find it. The
        // sender is moved away and must not be read from request afterwards.
        uid_cache_add(std::move(request->sender), uid);
        request->callback(0, uid);
    } catch (const std::bad_alloc&) {
        log_oom();
    }
}

}  // namespace

// Returning 0 means that the request is on its way; the outcome goes to on_request_name_reply.
// With flags 0 the bus puts us in the queue for a name that is taken and answers 2, which is
// treated there as a failure.
int bus_request_name_async(GDBusConnection* bus, const char* name) {
    if (g_dbus_connection_is_closed(bus))
        return -ENOTCONN;
    auto request = std::make_unique<NameRequest>(NameRequest{name});
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", name, 0U), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_request_name_reply, request.release());
    return 0;
}

// For a cached sender the callback runs before this function returns, otherwise later from the
// main loop, so callers have to cope with both. The sender is copied and needs to last no longer
// than this call.
void bus_get_sender_uid_async(GDBusConnection* bus, const char* sender,
                              std::function<void(int result, uid_t uid)> callback) {
    if (std::optional<uid_t> uid = uid_cache_find(sender))
        return callback(0, *uid);
    auto request = std::make_unique<UidRequest>();
    request->sender = sender;
    request->callback = std::move(callback);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_uid_reply, request.release());
}
