// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "glib-ptr.h"
#include "xkb-rules.h"

// Looks the names up in xkb-data's lists of rules: true with unknown set for the first one they do not
// know. When the lists cannot be read whole, a debug line says so and the compile check decides alone.
bool x11_names_find_unknown(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                            const std::optional<std::string>& variant,
                            const std::optional<std::string>& options, XkbUnknownName& unknown);

// Test-compiles the keymap with libxkbcommon, loaded for this check only. 0: compiles,
// -EOPNOTSUPP: no usable library, -ENOMEM: no library context, -EINVAL: does not compile.
int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options);

// The check's outcome for the request in message: a polkit re-dispatch of the same message takes it
// instead of loading the library and compiling the keymap again.
struct KeymapCheck {
    GObjectPtr<GDBusMessage> message;
    int result = 0;
    // How often the keymap was compiled; lets tests see that a re-dispatch does not compile again.
    unsigned compiles = 0;
};
// verify_x11_keymap() once per message m (nullptr: always).
int verify_x11_keymap_for_message(KeymapCheck& check, GDBusMessage* m,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::string>& layout,
                                  const std::optional<std::string>& variant,
                                  const std::optional<std::string>& options);
