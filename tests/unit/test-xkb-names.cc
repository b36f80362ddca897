// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "xkb-names.h"

namespace {

// The first word of each entry of a rules list, by section: "! model", "! layout", ...
std::map<std::string, std::vector<std::string>> read_rules_list(const std::string& path) {
    // Stays empty when the file cannot be opened, because the first getline then fails; the caller
    // takes that as not installed.
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in{path};
    std::string section;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words{line};
        std::string first;
        // Extraction fails on a blank line, which is skipped and does not end the section.
        if (!(words >> first))
            continue;
        // Needs the blank after "!": the line "! layout" makes "layout" the current section, and a
        // following "  us  English" then adds "us" to it.
        if (first == "!")
            words >> section;
        else
            out[section].push_back(first);
    }
    return out;
}

}  // namespace

TEST(XkbNames, EveryNameOfTheInstalledRulesIsPlain) {
    // The keys are the section names as the rules lists spell them, in the singular, while a value
    // of most kinds may hold several names.
    const std::map<std::string, XkbNameList> kinds = {
        {"model", XkbNameList::Model},
        {"layout", XkbNameList::Layouts},
        {"variant", XkbNameList::Variants},
        {"option", XkbNameList::Options},
    };
    for (const char* rules : {"base", "evdev"}) {
        std::string path = std::string{"/usr/share/X11/xkb/rules/"} + rules + ".lst";
        auto sections = read_rules_list(path);
        // Skipping returns from the whole test, so when the "base" list is absent "evdev" is not
        // looked at either.
        if (sections.empty())
            GTEST_SKIP() << "no " << path << " (xkb-data)";
        for (const auto& [section, kind] : kinds) {
            SCOPED_TRACE(path + ": " + section);
            // Indexing creates an empty entry for a section the file does not have, so this check
            // keeps the loop below from passing without testing a name.
            ASSERT_GT(sections[section].size(), 0U);
            for (const std::string& name : sections[section])
                EXPECT_TRUE(xkb_names_are_valid(kind, name)) << name;
        }
    }
}

TEST(XkbNames, ListsOfNames) {
    struct ListCase {
        XkbNameList kind;
        std::string value;
        bool valid;
    };
    // Two limits apply. A single name may have 64 characters but not 65, and the whole value may
    // have XKB_NAME_LIST_MAX. The strings of commas hold only empty names, so they test the second
    // limit without touching the first. A colon is accepted in options but not in layouts, and a
    // model is one name, so a comma makes it invalid.
    const ListCase cases[] = {
        {XkbNameList::Layouts, "de,us", true},
        {XkbNameList::Layouts, "us,de,fr,ru", true},
        {XkbNameList::Variants, ",nodeadkeys", true},
        {XkbNameList::Variants, "dvorak-intl,", true},
        {XkbNameList::Options, "grp:alt_shift_toggle,ctrl:nocaps,compose:102-altgr", true},
        {XkbNameList::Model, "tm2030USB-102", true},
        {XkbNameList::Model, "pc105,pc104", false},
        {XkbNameList::Layouts, "us:2", false},
        {XkbNameList::Layouts, std::string(64, 'a'), true},
        {XkbNameList::Layouts, std::string(65, 'a'), false},
        {XkbNameList::Options, std::string(XKB_NAME_LIST_MAX, ','), true},
        {XkbNameList::Options, std::string(XKB_NAME_LIST_MAX + 1, ','), false},
    };
    for (const ListCase& t : cases) {
        // Cuts the very long values in failure output, yet 70 characters still show the 64 and 65
        // character names in full.
        SCOPED_TRACE(t.value.substr(0, 70));
        EXPECT_EQ(xkb_names_are_valid(t.kind, t.value), t.valid);
    }
}

// What would make libxkbcommon open another file than a rules entry, or write an include of its own.
TEST(XkbNames, PathsAndIncludesAreRefused) {
    // Some entries are refused for their position or their bytes: "-x" fails for its leading dash,
    // though "dvorak-intl" is valid, and "\xc3\xa9" is correct UTF-8 but not ASCII.
    const char* names[] = {
        "../../../../../etc/shadow",
        "us/../../../../etc/shadow",
        "/etc/shadow",
        "..",
        ".",
        ".hidden",
        "-x",
        "us(intl)",
        "us+evil",
        "us|evil",
        "us evil",
        "us\tevil",
        "us%H",
        "us\"",
        "us\\x",
        "\xc3\xa9",
        "us\n",
        "us\x7f",
    };
    for (XkbNameList kind :
         {XkbNameList::Model, XkbNameList::Layouts, XkbNameList::Variants, XkbNameList::Options})
        for (const char* name : names) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(xkb_names_are_valid(kind, name));
            // A model with a comma is refused whatever its parts are, so the list forms would show
            // nothing there.
            if (kind != XkbNameList::Model) {
                // The bad name is tried after and before a good one, so a check that looked only
                // at the first or the last name of a list would fail.
                EXPECT_FALSE(xkb_names_are_valid(kind, std::string{"us,"} + name));
                EXPECT_FALSE(xkb_names_are_valid(kind, std::string{name} + ",us"));
            }
        }
}
