// The list-* commands: names from the installed locales, keymaps and xkb rules, one per line.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fileio.h"
#include "keymap-lookup.h"
#include "locale-util.h"
#include "pager.h"
#include "vernatool.h"
#include "xkb-rules.h"

namespace {

int show_names(std::vector<std::string> names, const ToolOptions& options) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += name;
        text += '\n';
    }
    int r = pager_show(text, options.pager);
    if (r < 0)
        return tool_fail("Failed to write the list: %s", strerror(-r));
    return EXIT_SUCCESS;
}

int read_rules(XkbSection section, const char* what, std::vector<XkbRuleEntry>& entries) {
    int r = xkb_rules_read(section, entries);
    if (r < 0)
        return tool_fail("Failed to list %s: cannot read %s: %s", what, xkb_rules_path().c_str(),
                         file_error_text(-r));
    return 0;
}

// Names of a section; keep tells which entries count.
template <typename Keep>
int list_rules(XkbSection section, const char* what, const ToolOptions& options, Keep&& keep) {
    std::vector<XkbRuleEntry> entries;
    if (read_rules(section, what, entries) != 0)
        return EXIT_FAILURE;
    std::vector<std::string> names;
    for (const XkbRuleEntry& e : entries)
        if (keep(e))
            names.push_back(e.name);
    return show_names(std::move(names), options);
}

// The names a shared lookup finds on this machine, the same lookup the daemon checks against.
int list_installed(int (*lookup)(std::vector<std::string>&), const char* what, const ToolOptions& options) {
    std::vector<std::string> names;
    int r = lookup(names);
    if (r < 0)
        return tool_fail("Failed to list %s: %s", what, file_error_text(-r));
    return show_names(std::move(names), options);
}

}  // namespace

int command_list_locales(const std::vector<std::string>&, const ToolOptions& options) {
    return list_installed(locale_list_installed, "locales", options);
}

int command_list_keymaps(const std::vector<std::string>&, const ToolOptions& options) {
    return list_installed(keymap_list, "keymaps", options);
}

int command_list_x11_models(const std::vector<std::string>&, const ToolOptions& options) {
    return list_rules(XkbSection::Model, "models", options, [](const XkbRuleEntry&) { return true; });
}

int command_list_x11_layouts(const std::vector<std::string>&, const ToolOptions& options) {
    return list_rules(XkbSection::Layout, "layouts", options, [](const XkbRuleEntry&) { return true; });
}

// A variant's description names its layout first: "nodeadkeys   de: German (no dead keys)".
int command_list_x11_variants(const std::vector<std::string>& args, const ToolOptions& options) {
    if (args.empty())
        return list_rules(XkbSection::Variant, "variants", options, [](const XkbRuleEntry&) { return true; });

    const std::string& layout = args[0];
    std::vector<XkbRuleEntry> layouts;
    if (read_rules(XkbSection::Layout, "variants", layouts) != 0)
        return EXIT_FAILURE;
    if (std::none_of(layouts.begin(), layouts.end(), [&](const XkbRuleEntry& e) { return e.name == layout; }))
        return tool_fail("Failed to list variants: Layout %s is not known.", layout.c_str());
    std::string prefix = layout + ":";
    return list_rules(XkbSection::Variant, "variants", options,
                      [&](const XkbRuleEntry& e) { return e.description.starts_with(prefix); });
}

// "grp" and the like head a group of options; only "group:name" entries are options.
int command_list_x11_options(const std::vector<std::string>&, const ToolOptions& options) {
    return list_rules(XkbSection::Option, "options", options,
                      [](const XkbRuleEntry& e) { return e.name.find(':') != std::string::npos; });
}
