#pragma once

#include <optional>
#include <string>

#include "bus-object.h"

// SetVConsoleKeyboard and SetX11Keyboard: the handlers of the bus methods.
int method_set_vc_keyboard(BusCall& call, void* userdata, BusError& error);
int method_set_x11_keyboard(BusCall& call, void* userdata, BusError& error);

// Test-compiles the keymap with libxkbcommon, loaded for this check only. 0: compiles,
// -EOPNOTSUPP: no usable library, -ENOMEM: no library context, -EINVAL: does not compile.
int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options);
