// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "bus-call.h"
#include "bus-error.h"

// An object's member table: the one description of it that registration, dispatch and introspection read.

using BusPropertyGetter = int (*)(GDBusConnection* bus, const char* path, const char* interface,
                                  const char* property, BusReply& reply, void* userdata, BusError& error);
// Answers the invocation itself, whatever fails: nothing may leave it.
using BusPropertySetter = void (*)(GDBusMethodInvocation* invocation, const char* property, GVariant* value,
                                   void* userdata) noexcept;
using BusMethodHandler = int (*)(BusCall& call, void* userdata, BusError& error);

constexpr unsigned BUS_EMITS_CHANGE = 1U << 0;

struct BusMember {
    enum class Kind { Property, Method } kind;
    const char* name;
    const char* signature;            // property type, or method input signature
    std::array<const char*, 8> args;  // input argument names of a method, unused slots null
    BusPropertyGetter getter = nullptr;
    BusPropertySetter setter = nullptr;  // writable property; the setter answers the invocation itself
    BusMethodHandler handler = nullptr;
    unsigned flags = 0;
};

constexpr BusMember bus_property(const char* name, const char* signature, BusPropertyGetter getter,
                                 unsigned flags) {
    return BusMember{BusMember::Kind::Property, name, signature, {}, getter, nullptr, nullptr, flags};
}
constexpr BusMember bus_writable_property(const char* name, const char* signature, BusPropertyGetter getter,
                                          BusPropertySetter setter, unsigned flags) {
    return BusMember{BusMember::Kind::Property, name, signature, {}, getter, setter, nullptr, flags};
}
constexpr BusMember bus_method(const char* name, const char* signature,
                               std::initializer_list<const char*> args, BusMethodHandler handler) {
    BusMember m{BusMember::Kind::Method, name, signature, {}, nullptr, nullptr, handler, 0};
    size_t i = 0;
    for (const char* a : args)
        m.args.at(i++) = a;
    return m;
}

struct BusObjectImplementation {
    const char* path;
    const char* interface;
    const BusMember* members;
    size_t n_members;
};

// The member of that kind and name, or null.
inline const BusMember* bus_find_member(const BusObjectImplementation& object, BusMember::Kind kind,
                                        std::string_view name) {
    for (size_t i = 0; i < object.n_members; i++)
        if (object.members[i].kind == kind && name == object.members[i].name)
            return &object.members[i];
    return nullptr;
}
