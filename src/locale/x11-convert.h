// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <optional>
#include <string>

#include "context.h"

// X11-to-console conversion: converted keymap files first, else the best-scoring model map row.
// 1 and the keymap name when xkb/<layout>[-<variant>].map[.gz] exists in a keymap directory, 0 when not.
int find_converted_keymap(const std::string& layout, const std::optional<std::string>& variant,
                          std::string& keymap);
// 1 and the best row's keymap, 0 and std::nullopt when no row matches.
int find_legacy_keymap(Context& c, std::optional<std::string>& keymap);
// 1: console fields changed, 0: not.
int x11_convert_to_vconsole(Context& c);
