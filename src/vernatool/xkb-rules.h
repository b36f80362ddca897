#pragma once

#include <string>
#include <vector>

// The sections of xkb-data's rules/base.lst.
enum class XkbSection { Model, Layout, Variant, Option };

struct XkbRuleEntry {
    std::string name;
    std::string description;  // a variant's starts with "<layout>: "
};

// "/usr/share/X11/xkb/rules/base.lst", under the sandbox root.
std::string xkb_rules_path();

// The entries of one section, in file order.
int xkb_rules_read(XkbSection section, std::vector<XkbRuleEntry>& entries);
