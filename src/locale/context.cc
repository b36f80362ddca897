// SPDX-License-Identifier: LGPL-2.1-or-later
#include "context.h"

Context::~Context() {
    context_clear(*this);
}

void context_clear(Context& c) {
    for (std::optional<std::string>& v : c.locale_values)
        v.reset();
    c.x11_layout.reset();
    c.x11_options.reset();
    c.x11_model.reset();
    c.x11_variant.reset();
    c.vc_keymap.reset();
    c.vc_keymap_toggle.reset();
    c.locale_tracking.last_message.reset();
    c.x11_tracking.last_message.reset();
    c.vc_tracking.last_message.reset();
    c.x11_keymap_cache = {};
    // A generator still running is killed.
    c.locale_gen_run.reset();
    // Last: pending queries hold this context as their handlers' user data.
    c.auth_registry.reset();
}
