// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <memory>

// One deleter template covers every C free function.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, Deleter<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;
using GCharPtr = std::unique_ptr<char, Deleter<g_free>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Deleter<g_main_loop_unref>>;
using GSourcePtr = std::unique_ptr<GSource, Deleter<g_source_unref>>;
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, Deleter<g_dbus_node_info_unref>>;
using GDBusInterfaceInfoPtr = std::unique_ptr<GDBusInterfaceInfo, Deleter<g_dbus_interface_info_unref>>;
using FilePtr = std::unique_ptr<FILE, Deleter<fclose>>;

// Takes a new reference to an object we were only lent.
template <typename T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>{object ? static_cast<T*>(g_object_ref(object)) : nullptr};
}
