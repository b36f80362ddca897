// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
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

// The elements of a comma-separated list of names: "a,,b" is three, "" one.
std::vector<std::string> xkb_rules_split_list(std::string_view list);

// A name of an X11 setting that the rules do not list; a variant's layout is the one at its place in
// the list of layouts, or empty when that list is shorter.
struct XkbUnknownName {
    XkbSection section;
    std::string name;
    std::string layout;
};

// Looks up each name the settings give, in the order model, layouts, variants, options, skipping empty
// ones (and a variant whose layout is empty); a variant counts only for its own layout. Returns true
// with the first name the rules do not know.
bool xkb_rules_find_unknown(const XkbRules& rules, std::string_view layout, std::string_view model,
                            std::string_view variant, std::string_view options, XkbUnknownName& unknown);
