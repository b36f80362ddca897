// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The daemon's string properties, in the order people read them; the names are the bus's.
enum SettingIndex {
    SETTING_VC_KEYMAP,
    SETTING_VC_KEYMAP_TOGGLE,
    SETTING_X11_LAYOUT,
    SETTING_X11_MODEL,
    SETTING_X11_VARIANT,
    SETTING_X11_OPTIONS,
    _SETTING_MAX,
};
inline constexpr std::array<const char*, _SETTING_MAX> SETTING_PROPERTIES = {
    "VConsoleKeymap", "VConsoleKeymapToggle", "X11Layout", "X11Model", "X11Variant", "X11Options",
};
inline constexpr std::array<const char*, _SETTING_MAX> SETTING_LABELS = {
    "Console keymap", "Console toggle keymap", "X11 layout", "X11 model", "X11 variant", "X11 options",
};

// The seven properties as the daemon serves them.
struct Settings {
    std::vector<std::string> locale;                // NAME=value, as on the bus
    std::array<std::string, _SETTING_MAX> strings;  // "" for unset, as on the bus
    bool operator==(const Settings&) const = default;
};

// All seven in one call. Returns 0, or the exit status after printing "<what>: <why>".
int settings_read(Settings& settings, const char* what);

// One JSON object with the property names as keys, without a newline.
std::string settings_json(const Settings& settings);

// s as a JSON string, quotes included.
std::string json_quote(std::string_view s);
