#pragma once

#include <optional>
#include <string>

// Test-compiles the keymap with libxkbcommon, loaded for this check only. 0: compiles,
// -EOPNOTSUPP: no usable library, -ENOMEM: no library context, -EINVAL: does not compile.
int verify_x11_keymap(const std::optional<std::string>& model, const std::optional<std::string>& layout,
                      const std::optional<std::string>& variant, const std::optional<std::string>& options);
