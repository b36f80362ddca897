// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// Where the console keymaps live, in search order; each is taken under the sandbox root.
inline constexpr std::array<std::string_view, 3> KBD_KEYMAP_DIRS = {
    "/usr/share/keymaps/",
    "/usr/share/kbd/keymaps/",
    "/usr/lib/kbd/keymaps/",
};

// True when name is a plain word of [A-Za-z0-9_.+@-], not starting with '.' or '-', as every keymap
// of console-data and kbd is: nothing a client could use to probe paths, and nothing the shell that
// sources vconsole.conf would read as more than a word, quoted or not.
bool keymap_is_valid(std::string_view name);

// > 0: a keymap of that name is installed, 0: not, < 0: error (-EINVAL for an invalid name).
int keymap_exists(const std::string& name);

// Every installed keymap name, sorted, each once.
int keymap_list(std::vector<std::string>& names);
