// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <optional>
#include <string>

#include "bus-polkit.h"
#include "change-tracking.h"
#include "locale-variables.h"
#include "xkb-check.h"

// The daemon's one settings record.
struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    ChangeTracking locale_tracking;
    LocaleValues locale_values;

    ChangeTracking x11_tracking;
    std::optional<std::string> x11_layout;
    std::optional<std::string> x11_model;
    std::optional<std::string> x11_variant;
    std::optional<std::string> x11_options;
    KeymapCache x11_keymap_cache;

    ChangeTracking vc_tracking;
    std::optional<std::string> vc_keymap;
    std::optional<std::string> vc_keymap_toggle;

    AuthRegistryPtr auth_registry;
};

// Releases every value, message and pending polkit query; the destructor does the same.
void context_clear(Context& c);
