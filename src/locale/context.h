// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus-polkit.h"
#include "bus-queue.h"
#include "change-tracking.h"
#include "config.h"
#include "locale-gen.h"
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
    // Locale changes take turns: one may wait on the generator and the service manager.
    BusCallQueue locale_queue;
    LocaleGenRunPtr locale_gen_run;
    uint64_t locale_gen_timeout_usec = LOCALE_GEN_TIMEOUT_SEC * UINT64_C(1000000);

    ChangeTracking x11_tracking;
    std::optional<std::string> x11_layout;
    std::optional<std::string> x11_model;
    std::optional<std::string> x11_variant;
    std::optional<std::string> x11_options;
    KeymapCache x11_keymap_cache;

    ChangeTracking vc_tracking;
    std::optional<std::string> vc_keymap;
    std::optional<std::string> vc_keymap_toggle;

    // Keyboard changes take turns: each group's change may convert into the other, and one may wait
    // on the service manager.
    BusCallQueue keyboard_queue;

    AuthRegistryPtr auth_registry;
};

// Releases every value, message and pending polkit query; the destructor does the same.
void context_clear(Context& c);
