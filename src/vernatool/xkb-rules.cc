/*
 * Parses the XKB rules list into four sections and answers name lookups against them.
 * xkb_rules_read has to fill an XkbRules first; the lookups then scan its vectors in order and
 * touch no file. A name match is not enough for variants and options, so their lookups also test
 * the entry with xkb_rules_variant_of or xkb_rules_is_option.
 */
#include "xkb-rules.h"

#include <algorithm>
#include <string_view>

#include "fileio.h"
#include "root.h"
#include "strv.h"

namespace {

// The order must match XkbSection, since a header's index here picks the vector in
// XkbRules::sections.
constexpr std::array<std::string_view, 4> SECTION_HEADERS = {"! model", "! layout", "! variant", "! option"};

bool has_name(const std::vector<XkbRuleEntry>& entries, const std::string& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const XkbRuleEntry& e) { return e.name == name; });
}

}  // namespace

std::string xkb_rules_path() {
    return root_path("/usr/share/X11/xkb/rules/base.lst");
}

int xkb_rules_read(XkbRules& rules) {
    FilePtr f;
    int r = fopen_regular(xkb_rules_path(), f);
    if (r < 0)
        return r;

    // Cleared only once the file is open: a failed open leaves the caller's data alone, while a
    // later read error leaves the entries read so far.
    rules = {};
    std::vector<XkbRuleEntry>* section = nullptr;
    for (;;) {
        std::string line;
        r = read_line_full(f.get(), LONG_LINE_MAX, line);
        if (r < 0)
            return r;
        if (r == 0)
            return 0;
        std::string_view text = strstrip(line);
        if (text.starts_with('!')) {
            auto it = std::find(SECTION_HEADERS.begin(), SECTION_HEADERS.end(), text);
            // An unknown header gives null, so its lines are skipped instead of landing in the
            // previous section.
            section = it == SECTION_HEADERS.end() ? nullptr : &rules.sections[it - SECTION_HEADERS.begin()];
            continue;
        }
        if (!section || text.empty())
            continue;
        size_t end = text.find_first_of(" \t");
        std::string_view name = text.substr(0, end);
        std::string_view description = end == std::string_view::npos ? "" : strstrip(text.substr(end));
        section->push_back({std::string{name}, std::string{description}});
    }
}

bool xkb_rules_has_model(const XkbRules& rules, const std::string& name) {
    return has_name(rules[XkbSection::Model], name);
}

bool xkb_rules_has_layout(const XkbRules& rules, const std::string& name) {
    return has_name(rules[XkbSection::Layout], name);
}

bool xkb_rules_variant_of(const XkbRuleEntry& entry, const std::string& layout) {
    // The size test keeps the index in range, and the colon rules out mere prefixes: "us: English"
    // belongs to "us" but not to "u", as index 1 holds 's'.
    return entry.description.size() > layout.size() && entry.description.starts_with(layout) &&
           entry.description[layout.size()] == ':';
}

bool xkb_rules_has_variant(const XkbRules& rules, const std::string& layout, const std::string& name) {
    const auto& variants = rules[XkbSection::Variant];
    return std::any_of(variants.begin(), variants.end(),
                       [&](const XkbRuleEntry& e) { return e.name == name && xkb_rules_variant_of(e, layout); });
}

bool xkb_rules_is_option(const XkbRuleEntry& entry) {
    return entry.name.find(':') != std::string::npos;
}

bool xkb_rules_has_option(const XkbRules& rules, const std::string& name) {
    const auto& options = rules[XkbSection::Option];
    return std::any_of(options.begin(), options.end(),
                       [&](const XkbRuleEntry& e) { return e.name == name && xkb_rules_is_option(e); });
}
