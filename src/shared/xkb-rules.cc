// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xkb-rules.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "fileio.h"
#include "glib-ptr.h"
#include "root.h"
#include "string-util.h"

namespace {

using MarkupContextPtr = std::unique_ptr<GMarkupParseContext, Deleter<g_markup_parse_context_free>>;

struct SectionName {
    std::string_view text;
    XkbSection section;
};

// Compared with the whole stripped line, so a header matches only with exactly one space after the
// "!".
constexpr std::array<SectionName, XKB_SECTION_COUNT> SECTION_HEADERS = {{
    {"! model", XkbSection::Model},
    {"! layout", XkbSection::Layout},
    {"! variant", XkbSection::Variant},
    {"! option", XkbSection::Option},
}};

// The elements of base.extras.xml whose <configItem> names an entry; a <group>'s names a heading.
constexpr std::array<SectionName, XKB_SECTION_COUNT> EXTRAS_ELEMENTS = {{
    {"model", XkbSection::Model},
    {"layout", XkbSection::Layout},
    {"variant", XkbSection::Variant},
    {"option", XkbSection::Option},
}};

bool has_name(const std::vector<XkbRuleEntry>& entries, const std::string& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const XkbRuleEntry& e) { return e.name == name; });
}

// The result points into table, so the table must outlive it; both tables here are static. Null
// means that no row matches.
const SectionName* find_section(const std::array<SectionName, XKB_SECTION_COUNT>& table,
                                std::string_view text) {
    auto it = std::find_if(table.begin(), table.end(), [&](const SectionName& s) { return s.text == text; });
    return it == table.end() ? nullptr : &*it;
}

// Adds entries to rules as it reads, so an error halfway leaves the earlier ones in place.
int read_lst(XkbRules& rules) {
    FilePtr f;
    int r = fopen_regular(xkb_rules_path(), f);
    if (r < 0)
        return r;

    std::vector<XkbRuleEntry>* section = nullptr;
    bool variants = false;
    for (;;) {
        std::string line;
        r = read_line_full(f.get(), LONG_LINE_MAX, line);
        if (r < 0)
            return r;
        if (r == 0)
            return 0;
        std::string_view text = strstrip(line);
        if (text.starts_with('!')) {
            const SectionName* header = find_section(SECTION_HEADERS, text);
            // An unknown header clears section, so that the lines below it are skipped instead of
            // landing in the section before.
            section = header ? &rules.sections[static_cast<size_t>(header->section)] : nullptr;
            variants = header && header->section == XkbSection::Variant;
            continue;
        }
        if (!section || text.empty())
            continue;
        // A variant's description starts "<layout>: ".
        size_t end = text.find_first_of(" \t");
        // In the variant section "nodeadkeys  de: German (no dead keys)" gives the name
        // "nodeadkeys" and, from the text before the first colon, the layout "de". A line without
        // a blank is all name, because substr() accepts npos as a length.
        std::string_view name = text.substr(0, end);
        std::string_view description = end == std::string_view::npos ? "" : strstrip(text.substr(end));
        size_t colon = description.find(':');
        // Only variants are cut at the colon; in other sections it is just part of the
        // description. A variant without one gets an empty layout.
        std::string_view layout =
            variants && colon != std::string_view::npos ? description.substr(0, colon) : "";
        section->push_back({std::string{name}, std::string{layout}});
    }
}

// The open elements from the root, and the layout whose variants follow.
struct ExtrasParser {
    // The caller's rules, filled directly while the parser runs.
    XkbRules& rules;
    std::vector<std::string> open;
    std::string layout;
    std::string text;
};

// The parser callbacks are noexcept because an exception must not unwind through GLib's C code.
// Clearing text here drops what an earlier <name> left behind.
void extras_start(GMarkupParseContext*, const char* element, const char**, const char**, void* data,
                  GError**) noexcept {
    auto* p = static_cast<ExtrasParser*>(data);
    p->open.emplace_back(element);
    p->text.clear();
}

// The text can come in several pieces and is not NUL-terminated, so it is appended by size. Text
// outside a <name>, such as indentation, is ignored.
void extras_text(GMarkupParseContext*, const char* text, size_t size, void* data, GError**) noexcept {
    auto* p = static_cast<ExtrasParser*>(data);
    if (!p->open.empty() && p->open.back() == "name")
        p->text.append(text, size);
}

// <layout><configItem><name>, and the same under <model>, <variant> and <option>.
void extras_end(GMarkupParseContext*, const char*, void* data, GError**) noexcept {
    auto* p = static_cast<ExtrasParser*>(data);
    size_t depth = p->open.size();
    // The closing element is still on the stack, so with layoutList, layout, configItem, name as
    // the innermost four, open[depth - 3] is "layout". The depth test keeps that index in range.
    if (depth >= 3 && p->open[depth - 1] == "name" && p->open[depth - 2] == "configItem") {
        if (const SectionName* item = find_section(EXTRAS_ELEMENTS, p->open[depth - 3])) {
            std::string name{strstrip(p->text)};
            // Remembered for the <variant> elements nested further down in the same <layout>:
            // after "us", a variant "intl" is stored with the layout "us".
            if (item->section == XkbSection::Layout)
                p->layout = name;
            std::string layout = item->section == XkbSection::Variant ? p->layout : "";
            // Goes behind the entries from base.lst. A name listed in both files is kept twice,
            // which does not matter to the lookups, as they only ask whether one matches.
            p->rules.sections[static_cast<size_t>(item->section)].push_back(
                {std::move(name), std::move(layout)});
        }
    }
    // Must come last, as the checks above need the closing element on the stack.
    p->open.pop_back();
}

int read_extras(XkbRules& rules) {
    std::string xml;
    int r = read_full_file(xkb_rules_extras_path(), xml);
    if (r < 0)
        return r;
    static constexpr GMarkupParser PARSER = {extras_start, extras_end, extras_text, nullptr, nullptr};
    ExtrasParser parser{rules, {}, {}, {}};
    MarkupContextPtr context{g_markup_parse_context_new(&PARSER, G_MARKUP_DEFAULT_FLAGS, &parser, nullptr)};
    GError* raw = nullptr;
    // The second call finds a document that stops with elements still open, which the first
    // accepts as input to be continued. It is skipped after a failure, so raw is set at most once.
    bool parsed =
        g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), &raw) &&
        g_markup_parse_context_end_parse(context.get(), &raw);
    // Only frees the error: callers see -EBADMSG without GLib's message.
    GErrorPtr error{raw};
    return parsed ? 0 : -EBADMSG;
}

}  // namespace

std::string xkb_rules_path() {
    return root_path("/usr/share/X11/xkb/rules/base.lst");
}

std::string xkb_rules_extras_path() {
    return root_path("/usr/share/X11/xkb/rules/base.extras.xml");
}

int xkb_rules_read(XkbRules& rules, std::string& failed) {
    // The readers append, so without this a second read into the same object would double the
    // entries. It also resets has_extras, which the early return below relies on.
    rules = {};
    int r = read_lst(rules);
    if (r < 0) {
        failed = xkb_rules_path();
        return r;
    }
    r = read_extras(rules);
    if (r == -ENOENT)
        return 0;
    if (r < 0) {
        failed = xkb_rules_extras_path();
        return r;
    }
    rules.has_extras = true;
    return 0;
}

bool xkb_rules_has_model(const XkbRules& rules, const std::string& name) {
    return has_name(rules[XkbSection::Model], name);
}

bool xkb_rules_has_layout(const XkbRules& rules, const std::string& name) {
    return has_name(rules[XkbSection::Layout], name);
}

// Both parts must match, because several layouts can have a variant of the same name.
bool xkb_rules_has_variant(const XkbRules& rules, const std::string& layout, const std::string& name) {
    const auto& variants = rules[XkbSection::Variant];
    return std::any_of(variants.begin(), variants.end(),
                       [&](const XkbRuleEntry& e) { return e.name == name && e.layout == layout; });
}

// "grp:toggle" is an option, "grp" a heading.
bool xkb_rules_is_option(const XkbRuleEntry& entry) {
    return entry.name.find(':') != std::string::npos;
}

// The readers store headings from base.lst among the options, so a name match alone would accept
// "grp".
bool xkb_rules_has_option(const XkbRules& rules, const std::string& name) {
    const auto& options = rules[XkbSection::Option];
    return std::any_of(options.begin(), options.end(),
                       [&](const XkbRuleEntry& e) { return e.name == name && xkb_rules_is_option(e); });
}

// Empty elements are kept because position carries meaning: with the layouts "us,de" and the
// variants ",nodeadkeys", the variant is second and so belongs to "de".
std::vector<std::string> xkb_rules_split_list(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        size_t comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos)
            return out;
        list.remove_prefix(comma + 1);
    }
}

bool xkb_rules_find_unknown(const XkbRules& rules, std::string_view layout, std::string_view model,
                            std::string_view variant, std::string_view options, XkbUnknownName& unknown) {
    // Fills unknown and returns true, so that each check can return its result directly. When no
    // check fails, unknown is left untouched.
    auto found = [&unknown](XkbSection section, const std::string& name, const std::string& of_layout = "") {
        unknown = XkbUnknownName{section, name, of_layout};
        return true;
    };
    std::string model_name{model};
    if (!model_name.empty() && !xkb_rules_has_model(rules, model_name))
        return found(XkbSection::Model, model_name);
    std::vector<std::string> layouts = xkb_rules_split_list(layout);
    for (const std::string& name : layouts)
        if (!name.empty() && !xkb_rules_has_layout(rules, name))
            return found(XkbSection::Layout, name);
    if (!variant.empty()) {
        std::vector<std::string> variants = xkb_rules_split_list(variant);
        // libxkbcommon drops a variant without a layout, so the file would hold a name nobody uses.
        if (variants.size() > layouts.size())
            return found(XkbSection::Variant, variants[layouts.size()]);
        for (size_t i = 0; i < variants.size(); i++)
            if (!variants[i].empty() && !layouts[i].empty() &&
                !xkb_rules_has_variant(rules, layouts[i], variants[i]))
                return found(XkbSection::Variant, variants[i], layouts[i]);
    }
    if (!options.empty())
        for (const std::string& name : xkb_rules_split_list(options))
            if (!name.empty() && !xkb_rules_has_option(rules, name))
                return found(XkbSection::Option, name);
    return false;
}
