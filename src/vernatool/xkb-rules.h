#pragma once

#include <array>
#include <string>
#include <vector>

// The sections of xkb-data's rules/base.lst.
enum class XkbSection { Model, Layout, Variant, Option };

struct XkbRuleEntry {
    std::string name;
    std::string description;  // a variant's starts with "<layout>: "
};

struct XkbRules {
    std::array<std::vector<XkbRuleEntry>, 4> sections;  // by XkbSection, each in file order
    const std::vector<XkbRuleEntry>& operator[](XkbSection s) const { return sections[static_cast<size_t>(s)]; }
};

// "/usr/share/X11/xkb/rules/base.lst", under the sandbox root.
std::string xkb_rules_path();

int xkb_rules_read(XkbRules& rules);

// What the X server would not find in the rules. "grp" and the like head a group of options;
// only "group:name" entries are options.
bool xkb_rules_has_model(const XkbRules& rules, const std::string& name);
bool xkb_rules_has_layout(const XkbRules& rules, const std::string& name);
bool xkb_rules_has_variant(const XkbRules& rules, const std::string& layout, const std::string& name);
bool xkb_rules_is_option(const XkbRuleEntry& entry);
bool xkb_rules_has_option(const XkbRules& rules, const std::string& name);

// Whether a variant entry belongs to layout: its description starts "<layout>: ".
bool xkb_rules_variant_of(const XkbRuleEntry& entry, const std::string& layout);
