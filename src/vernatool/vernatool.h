// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <vector>

// Exit statuses beside EXIT_SUCCESS and EXIT_FAILURE (a refusal or a failure of ours).
inline constexpr int EXIT_USAGE = 2;        // the command line was wrong; nothing was asked
inline constexpr int EXIT_UNREACHABLE = 3;  // no system bus, or no velkor-vernad on it

// The "name" of a --json error that is no answer of the bus or the daemon. A refusal of vernatool's
// own carries the name the daemon would answer with.
inline constexpr const char* TOOL_ERROR_USAGE = "org.ondrel.vernatool.Error.Usage";
inline constexpr const char* TOOL_ERROR_NO_BUS = "org.freedesktop.DBus.Error.NoServer";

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

// Print "vernatool: <message>" to stderr (under --json also {"error": {"name", "message"}} to stdout)
// and return EXIT_FAILURE for the caller to pass on. tool_fail names the error
// "org.freedesktop.DBus.Error.Failed".
int tool_fail_as(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tool_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the hint to --help, returning EXIT_USAGE.
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
