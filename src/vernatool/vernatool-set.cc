// The set-* commands: one method call each, interactive when a person sits at the terminal.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "locale-variables.h"
#include "locale1-bus.h"
#include "polkit-agent.h"
#include "tool-bus.h"
#include "vernatool.h"

namespace {

bool is_interactive(const ToolOptions& options) {
    return options.ask_password && isatty(STDIN_FILENO);
}

// The call may wait for a password or for locale generation; the daemon always answers.
int set_call(const char* method, GVariant* parameters, bool interactive, const char* what) {
    std::optional<PolkitAgent> agent;
    if (interactive)
        agent.emplace();
    GVariantPtr reply;
    return locale1_call(LOCALE1_INTERFACE, method, parameters, G_VARIANT_TYPE_UNIT, G_MAXINT, what, reply);
}

const char* arg_or_empty(const std::vector<std::string>& args, size_t i) {
    return i < args.size() ? args[i].c_str() : "";
}

bool is_locale_variable(std::string_view name) {
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        if (name == locale_variable_to_string(i))
            return true;
    return false;
}

}  // namespace

// A lone name stands for LANG; the daemon reads it that way, so it goes as it is.
int command_set_locale(const std::vector<std::string>& args, const ToolOptions& options) {
    if (args.size() > 1 || args[0].find('=') != std::string::npos) {
        for (const std::string& a : args) {
            size_t eq = a.find('=');
            if (eq == std::string::npos)
                return tool_fail("Failed to set locale: %s is not a VARIABLE=LOCALE assignment.", a.c_str());
            if (!is_locale_variable(std::string_view{a}.substr(0, eq)))
                return tool_fail("Failed to set locale: %s is not a locale variable.",
                                 a.substr(0, eq).c_str());
        }
    }
    bool interactive = is_interactive(options);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& a : args)
        g_variant_builder_add(&list, "s", a.c_str());
    return set_call("SetLocale", g_variant_new("(asb)", &list, interactive), interactive,
                    "Failed to set locale");
}

int command_set_keymap(const std::vector<std::string>& args, const ToolOptions& options) {
    bool interactive = is_interactive(options);
    return set_call(
        "SetVConsoleKeyboard",
        g_variant_new("(ssbb)", args[0].c_str(), arg_or_empty(args, 1), options.convert, interactive),
        interactive, "Failed to set keymap");
}

int command_set_x11_keymap(const std::vector<std::string>& args, const ToolOptions& options) {
    bool interactive = is_interactive(options);
    return set_call("SetX11Keyboard",
                    g_variant_new("(ssssbb)", args[0].c_str(), arg_or_empty(args, 1), arg_or_empty(args, 2),
                                  arg_or_empty(args, 3), options.convert, interactive),
                    interactive, "Failed to set X11 keymap");
}
