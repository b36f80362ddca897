// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// The sections of xkb-data's rules/base.lst, and the lists of base.extras.xml.
enum class XkbSection { Model, Layout, Variant, Option };
inline constexpr size_t XKB_SECTION_COUNT = static_cast<size_t>(XkbSection::Option) + 1;

struct XkbRuleEntry {
    std::string name;
    std::string layout;  // a variant's
};

struct XkbRules {
    std::array<std::vector<XkbRuleEntry>, XKB_SECTION_COUNT> sections;  // by XkbSection, each in file order
    // base.extras.xml was there to read
    bool has_extras = false;
    const std::vector<XkbRuleEntry>& operator[](XkbSection s) const {
        return sections[static_cast<size_t>(s)];
    }
};

// "/usr/share/X11/xkb/rules/base.lst" and base.extras.xml beside it, under the sandbox root.
std::string xkb_rules_path();
std::string xkb_rules_extras_path();

// Reads base.lst, then the rarer layouts, variants and options that xkb-data lists only in
// base.extras.xml (EurKEY, APL), which the X server knows as well. A missing base.extras.xml leaves
// has_extras false; any other failure names its file in failed.
int xkb_rules_read(XkbRules& rules, std::string& failed);

// What the X server would not find in the rules. "grp" and the like head a group of options;
// only "group:name" entries are options.
bool xkb_rules_has_model(const XkbRules& rules, const std::string& name);
bool xkb_rules_has_layout(const XkbRules& rules, const std::string& name);
bool xkb_rules_has_variant(const XkbRules& rules, const std::string& layout, const std::string& name);
bool xkb_rules_is_option(const XkbRuleEntry& entry);
bool xkb_rules_has_option(const XkbRules& rules, const std::string& name);
