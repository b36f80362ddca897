// SPDX-License-Identifier: LGPL-2.1-or-later
// The set-* commands: one method call each, interactive when a person sits at the terminal, and a
// report of what changed, read from the properties before and after.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "bus-error.h"
#include "change-report.h"
#include "locale-util.h"
#include "locale-variables.h"
#include "locale1-bus.h"
#include "polkit-agent.h"
#include "string-util.h"
#include "tool-bus.h"
#include "tool-settings.h"
#include "vernatool.h"
#include "xkb-rules.h"

namespace {

bool is_interactive(const ToolOptions& options) {
    return options.ask_password && isatty(STDIN_FILENO);
}

// Sends one change; on success after holds the settings the change left. The daemon always answers,
// though it may wait for a password or build a locale first. Returns 0 or the exit status.
int set_call(const char* method, GVariant* parameters, bool interactive, const char* what,
             const char* waiting, Settings& after, const char* invalid_args_hint = nullptr) {
    GVariantPtr args{g_variant_ref_sink(parameters)};
    GObjectPtr<GDBusConnection> bus;
    int r = tool_bus(bus, what);
    if (r != 0)
        return r;
    std::optional<PolkitAgent> agent;
    if (interactive && polkit_agent_useful(bus.get()))
        agent.emplace();
    GVariantPtr reply;
    // The agent's prompt owns the terminal while it runs; a waiting line would cut into it.
    bool prompting = agent && agent->running();
    r = locale1_call(LOCALE1_INTERFACE, method, args.get(), G_VARIANT_TYPE_UNIT, what,
                     prompting ? "" : waiting, true, reply, invalid_args_hint);
    agent.reset();
    if (r != 0)
        return r;
    return settings_read(after, "Changed the settings, but failed to read them back");
}

const char* arg_or_empty(const std::vector<std::string>& args, size_t i) {
    return i < args.size() ? args[i].c_str() : "";
}

std::optional<int> locale_variable_from_string(std::string_view name) {
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        if (name == locale_variable_to_string(i))
            return i;
    return std::nullopt;
}

constexpr const char* SET_X11_FAILED = "Failed to set X11 keymap";

struct NameKind {
    XkbSection section;
    const char* noun;
    const char* list_command;
};

constexpr NameKind NAME_KINDS[] = {
    {XkbSection::Model, "Model", "list-x11-keymap-models"},
    {XkbSection::Layout, "Layout", "list-x11-keymap-layouts"},
    {XkbSection::Variant, "Variant", "list-x11-keymap-variants"},
    {XkbSection::Option, "Option", "list-x11-keymap-options"},
};

// A variant is unknown for its layout, and its list is that layout's.
int refuse_unknown(XkbSection section, const std::string& name, const std::string& layout = "") {
    const NameKind* kind = std::find_if(std::begin(NAME_KINDS), std::end(NAME_KINDS),
                                        [&](const NameKind& k) { return k.section == section; });
    std::string for_layout = layout.empty() ? "" : " for layout '" + strescape(layout) + "'";
    std::string list_argument = layout.empty() ? "" : " " + strescape(layout);
    return tool_fail_as(BUS_ERROR_INVALID_ARGS,
                        "%s: %s '%s' is not known%s; 'vernatool %s%s' shows the valid names.", SET_X11_FAILED,
                        kind->noun, strescape(name).c_str(), for_layout.c_str(), kind->list_command,
                        list_argument.c_str());
}

// Names the X server would not know, refused before anything is sent. Without both lists of names
// the daemon stays the only judge: it compiles what either of them holds.
int check_x11_names(const std::vector<std::string>& args) {
    XkbRules rules;
    std::string failed;
    if (xkb_rules_read(rules, failed) < 0 || !rules.has_extras)
        return 0;
    XkbUnknownName unknown;
    if (!xkb_rules_find_unknown(rules, args[0], arg_or_empty(args, 1), arg_or_empty(args, 2),
                                arg_or_empty(args, 3), unknown))
        return 0;
    if (unknown.section == XkbSection::Variant && unknown.layout.empty())
        return tool_fail_as(BUS_ERROR_INVALID_ARGS,
                            "%s: %zu variants for %zu layouts; give at most one variant per layout.",
                            SET_X11_FAILED, xkb_rules_split_list(arg_or_empty(args, 2)).size(),
                            xkb_rules_split_list(args[0]).size());
    return refuse_unknown(unknown.section, unknown.name, unknown.layout);
}

// Where the daemon builds no locales, it refuses these; LANGUAGE holds languages, not locales.
bool any_not_installed(const std::vector<std::string>& items) {
    return std::any_of(items.begin(), items.end(), [](const std::string& item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.compare(0, eq, "LANGUAGE") == 0)
            return false;
        return locale_is_installed(eq == std::string::npos ? item : item.substr(eq + 1)) == 0;
    });
}

bool x11_changed(const Settings& before, const Settings& after) {
    for (size_t i = SETTING_X11_LAYOUT; i <= SETTING_X11_OPTIONS; i++)
        if (before.strings[i] != after.strings[i])
            return true;
    return false;
}

}  // namespace

// A lone name stands for LANG; the daemon reads it that way, so it goes as it is. VAR= drops VAR:
// the daemon drops a variable equal to LANG, so that is what is sent.
int command_set_locale(const std::vector<std::string>& args, const ToolOptions& options) {
    std::vector<std::string> items;
    std::vector<std::string> dropped;
    std::optional<std::string> lang;
    if (args.size() == 1 && args[0].find('=') == std::string::npos) {
        items = args;
        lang = args[0];
    } else {
        bool given[_VARIABLE_LC_MAX] = {};
        for (const std::string& a : args) {
            size_t eq = a.find('=');
            if (eq == std::string::npos)
                return usage_error("%s is not a VARIABLE=LOCALE assignment", a.c_str());
            std::string name = a.substr(0, eq);
            std::optional<int> variable = locale_variable_from_string(name);
            if (!variable)
                return usage_error("%s is not a locale variable", name.c_str());
            if (given[*variable])
                return usage_error("%s is given twice", name.c_str());
            given[*variable] = true;
            std::string value = a.substr(eq + 1);
            if (*variable == VARIABLE_LANG && value.empty())
                return usage_error("LANG cannot be dropped, only set to another locale");
            if (*variable == VARIABLE_LANG)
                lang = value;
            if (value.empty())
                dropped.push_back(std::move(name));
            else
                items.push_back(a);
        }
    }

    constexpr const char* what = "Failed to set locale";
    Settings before;
    int r = settings_read(before, what);
    if (r != 0)
        return r;
    if (!lang)
        lang = locale_lookup(before.locale, "LANG");
    for (const std::string& name : dropped) {
        if (!lang->empty())
            items.push_back(name + "=" + *lang);
        else if (!locale_lookup(before.locale, name).empty())
            return tool_fail_as(
                BUS_ERROR_INVALID_ARGS,
                "%s: cannot drop %s while LANG is not set; give LANG=LOCALE in the same command.", what,
                name.c_str());
    }

    bool interactive = is_interactive(options);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& item : items)
        g_variant_builder_add(&list, "s", item.c_str());
    Settings after;
    r = set_call(
        "SetLocale", g_variant_new("(asb)", &list, interactive), interactive, what,
        "Waiting for velkor-vernad (building a missing locale can take a minute)...", after,
        any_not_installed(items) ? "'vernatool list-locales' shows the installed locales." : nullptr);
    if (r != 0)
        return r;
    return change_report(before, after, {}, options);
}

int command_set_keymap(const std::vector<std::string>& args, const ToolOptions& options) {
    constexpr const char* what = "Failed to set keymap";
    Settings before;
    int r = settings_read(before, what);
    if (r != 0)
        return r;
    bool interactive = is_interactive(options);
    Settings after;
    r = set_call(
        "SetVConsoleKeyboard",
        g_variant_new("(ssbb)", args[0].c_str(), arg_or_empty(args, 1), options.convert, interactive),
        interactive, what, "Waiting for velkor-vernad (it restarts the console setup)...", after);
    if (r != 0)
        return r;

    // A keymap without a row in the keyboard model map leaves the X11 settings alone; that shows for
    // certain only where there are none, as any row sets a layout.
    std::vector<std::string> notes;
    const std::string& keymap = after.strings[SETTING_VC_KEYMAP];
    if (options.convert && !keymap.empty() && keymap != before.strings[SETTING_VC_KEYMAP] &&
        after.strings[SETTING_X11_LAYOUT].empty())
        notes.push_back("No X11 layout matches console keymap '" + strescape(keymap) +
                        "'; X11 settings left as they were");
    return change_report(before, after, notes, options);
}

int command_set_x11_keymap(const std::vector<std::string>& args, const ToolOptions& options) {
    int r = check_x11_names(args);
    if (r != 0)
        return r;
    Settings before;
    r = settings_read(before, SET_X11_FAILED);
    if (r != 0)
        return r;
    bool interactive = is_interactive(options);
    Settings after;
    r = set_call("SetX11Keyboard",
                 g_variant_new("(ssssbb)", args[0].c_str(), arg_or_empty(args, 1), arg_or_empty(args, 2),
                               arg_or_empty(args, 3), options.convert, interactive),
                 interactive, SET_X11_FAILED, "Waiting for velkor-vernad (it restarts the console setup)...",
                 after);
    if (r != 0)
        return r;

    // The conversion runs only when the X11 settings changed; finding no console keymap, it clears it.
    std::vector<std::string> notes;
    const std::string& layout = after.strings[SETTING_X11_LAYOUT];
    if (options.convert && x11_changed(before, after) && !layout.empty() &&
        after.strings[SETTING_VC_KEYMAP].empty())
        notes.push_back("No console keymap matches X11 layout '" + strescape(layout) + "'; console keymap " +
                        (before.strings[SETTING_VC_KEYMAP].empty() ? "left as it was" : "cleared"));
    return change_report(before, after, notes, options);
}
