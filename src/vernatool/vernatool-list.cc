// SPDX-License-Identifier: LGPL-2.1-or-later
// The list-* commands: names from the installed locales, keymaps and xkb rules, one per line.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fileio.h"
#include "keymap-lookup.h"
#include "locale-util.h"
#include "pager.h"
#include "root.h"
#include "string-util.h"
#include "vernatool.h"
#include "xkb-rules.h"

namespace {

int show_names(std::vector<std::string> names, const ToolOptions& options) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Names come from files anyone may have put there: none may steer or disguise the terminal.
    std::string text;
    for (const std::string& name : names) {
        text += strescape(name);
        text += '\n';
    }
    int r = pager_show(text, options.pager);
    if (r < 0)
        return tool_fail("Failed to write the list: %s", strerror(-r));
    return EXIT_SUCCESS;
}

int read_rules(const char* what, XkbRules& rules) {
    std::string failed;
    int r = xkb_rules_read(rules, failed);
    if (r < 0)
        return tool_fail("Failed to list %s: cannot read %s: %s", what, failed.c_str(), file_error_text(-r));
    return 0;
}

// The names of one section that keep tells to count.
int list_rules(XkbSection section, const char* what, const ToolOptions& options,
               bool (*keep)(const XkbRuleEntry&) = nullptr) {
    XkbRules rules;
    if (read_rules(what, rules) != 0)
        return EXIT_FAILURE;
    std::vector<std::string> names;
    // Without keep, each entry of the section counts.
    for (const XkbRuleEntry& e : rules[section])
        if (!keep || keep(e))
            names.push_back(e.name);
    return show_names(std::move(names), options);
}

// The names a shared lookup finds on this machine, the same lookup the daemon checks against.
int list_installed(int (*lookup)(std::vector<std::string>&), const char* what, const ToolOptions& options) {
    std::vector<std::string> names;
    // A lookup reports failure as a negative errno, hence the changed sign in the message.
    int r = lookup(names);
    if (r < 0)
        return tool_fail("Failed to list %s: %s", what, file_error_text(-r));
    return show_names(std::move(names), options);
}

}  // namespace

int command_list_locales(const std::vector<std::string>&, const ToolOptions& options) {
    return list_installed(locale_list_installed, "locales", options);
}

// No keymap directory at all is a machine without console keymaps, not one with none installed.
int command_list_keymaps(const std::vector<std::string>&, const ToolOptions& options) {
    // Collects the paths that failed the test, for use in the message if none of them is a
    // directory.
    std::string tried;
    for (std::string_view dir : KBD_KEYMAP_DIRS) {
        std::string path = root_path(dir);
        struct stat st;
        // The first directory found is enough to go on, and keymap_list then does the listing.
        // stat follows symbolic links, so a link to a directory counts, and a failed stat merely
        // moves on to the next candidate.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return list_installed(keymap_list, "keymaps", options);
        tried += tried.empty() ? "" : ", ";
        tried += path;
    }
    return tool_fail("Failed to list keymaps: no keymap directory (%s); are console keymaps installed?",
                     tried.c_str());
}

int command_list_x11_models(const std::vector<std::string>&, const ToolOptions& options) {
    return list_rules(XkbSection::Model, "models", options);
}

int command_list_x11_layouts(const std::vector<std::string>&, const ToolOptions& options) {
    return list_rules(XkbSection::Layout, "layouts", options);
}

int command_list_x11_variants(const std::vector<std::string>& args, const ToolOptions& options) {
    if (args.empty())
        return list_rules(XkbSection::Variant, "variants", options);
    const std::string& layout = args[0];
    XkbRules rules;
    if (read_rules("variants", rules) != 0)
        return EXIT_FAILURE;
    if (!xkb_rules_has_layout(rules, layout))
        return tool_fail(
            "Failed to list variants: Layout '%s' is not known; 'vernatool list-x11-keymap-layouts' "
            "shows the valid names.",
            strescape(layout).c_str());
    std::vector<std::string> names;
    for (const XkbRuleEntry& e : rules[XkbSection::Variant])
        if (e.layout == layout)
            names.push_back(e.name);
    return show_names(std::move(names), options);
}

int command_list_x11_options(const std::vector<std::string>&, const ToolOptions& options) {
    // Entries of the section that xkb_rules_is_option rejects are left out of the list.
    return list_rules(XkbSection::Option, "options", options, xkb_rules_is_option);
}
