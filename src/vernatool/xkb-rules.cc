#include "xkb-rules.h"

#include <string_view>

#include "fileio.h"
#include "root.h"
#include "strv.h"

namespace {

std::string_view section_header(XkbSection section) {
    switch (section) {
        case XkbSection::Model:
            return "! model";
        case XkbSection::Layout:
            return "! layout";
        case XkbSection::Variant:
            return "! variant";
        case XkbSection::Option:
            return "! option";
    }
    return {};
}

}  // namespace

std::string xkb_rules_path() {
    return root_path("/usr/share/X11/xkb/rules/base.lst");
}

int xkb_rules_read(XkbSection section, std::vector<XkbRuleEntry>& entries) {
    FilePtr f;
    int r = fopen_regular(xkb_rules_path(), f);
    if (r < 0)
        return r;

    entries.clear();
    std::string_view header = section_header(section);
    bool inside = false;
    for (;;) {
        std::string line;
        r = read_line_full(f.get(), LONG_LINE_MAX, line);
        if (r < 0)
            return r;
        if (r == 0)
            return 0;
        std::string_view text = strstrip(line);
        if (text.starts_with('!')) {
            inside = text == header;
            continue;
        }
        if (!inside || text.empty())
            continue;
        size_t end = text.find_first_of(" \t");
        std::string_view name = text.substr(0, end);
        std::string_view description = end == std::string_view::npos ? "" : strstrip(text.substr(end));
        entries.push_back({std::string{name}, std::string{description}});
    }
}
