// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <vector>

// Exit statuses beside EXIT_SUCCESS and EXIT_FAILURE (a refusal or a failure of ours).
inline constexpr int EXIT_USAGE = 2;        // the command line was wrong; nothing was asked
inline constexpr int EXIT_UNREACHABLE = 3;  // no system bus, or no velkor-vernad on it

// What the options asked for; filled once by main.
struct ToolOptions {
    bool ask_password = true;
    bool convert = true;
    bool json = false;
    bool pager = true;
    bool quiet = false;
};

// A command gets its own arguments (without the command word) and returns the exit status.
using ToolCommand = int (*)(const std::vector<std::string>& args, const ToolOptions& options);

int command_status(const std::vector<std::string>& args, const ToolOptions& options);
int command_set_locale(const std::vector<std::string>& args, const ToolOptions& options);
int command_set_keymap(const std::vector<std::string>& args, const ToolOptions& options);
int command_set_x11_keymap(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_locales(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_keymaps(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_x11_models(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_x11_layouts(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_x11_variants(const std::vector<std::string>& args, const ToolOptions& options);
int command_list_x11_options(const std::vector<std::string>& args, const ToolOptions& options);

// Print "vernatool: <message>" to stderr and return EXIT_FAILURE for the caller to pass on.
int tool_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the hint to --help, returning EXIT_USAGE.
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
