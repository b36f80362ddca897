// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "keymap-lookup.h"
#include "log.h"
#include "sandbox.h"
#include "test-helpers.h"
#include "x11-convert.h"

namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t unset = std::nullopt;
constexpr const char* MAP_VARIABLE = "VELKOR_KBD_MODEL_MAP";
constexpr const char* NO_MAP = nullptr;
// A map whose second line is longer than the reader takes.
const std::string LONG_LINE_MAP = "de-latin1 de pc105 - -\n" + std::string(LONG_LINE_MAX + 1, 'x') + "\n";

// With the defaults a row can name just the layout, as in {"de"}, and leave the rest unset.
struct X11Settings {
    Opt layout, model = unset, variant = unset, options = unset;
};

// A root with converted keymap files (empty: only their names count) and the model map the daemon is
// pointed at; with a null map there is none. Every keymap the map names is installed but the missing.
class ConvertRoot {
public:
    // The variable is set even for a null map. It then points to a file that does not exist, so
    // opening the map fails with -ENOENT instead of reaching the map of the host.
    ConvertRoot(const char* map, const std::vector<std::string>& files,
                const std::vector<std::string>& missing = {})
        : map_variable_{MAP_VARIABLE, root_.path("kbd-model-map").c_str()} {
        for (const std::string& f : files)
            root_.write(f, "");
        if (!map)
            return;
        root_.write("kbd-model-map", map);
        std::istringstream lines{map};
        std::string line;
        while (std::getline(lines, line)) {
            // The keymap name is the text before the first blank. A line without one gives the
            // whole line, because substr accepts npos as a length.
            std::string name = line.substr(0, line.find(' '));
            // The name becomes part of a path, so a row such as "../../etc/evil" must not be
            // written out here. Names listed as missing are left out to play keymaps that the map
            // knows but the system lacks.
            if (keymap_is_valid(name) && std::find(missing.begin(), missing.end(), name) == missing.end())
                root_.write("usr/share/keymaps/i386/" + name + ".kmap.gz", "");
        }
    }
    std::string path(std::string_view relative) const { return root_.path(relative); }

private:
    // Members are initialized in the order of declaration, and the variable needs the path of this
    // root.
    SandboxRoot root_;
    ScopedEnv map_variable_;
};

struct LegacyCase {
    const char* name;
    const char* map;
    std::vector<std::string> converted;
    X11Settings x11;
    // 1 for a keymap found, 0 for none, or a negative errno value.
    int result;
    Opt keymap;                             // what the place holds afterwards
    std::vector<std::string> missing = {};  // keymaps of the map that are not installed
};

// Columns count in the order layout, model, variant, options, and the first that differs ends the
// count for its row. With model pc104 and variant nodeadkeys set, row a has the variant but the
// wrong model, so b wins on the model alone. An unset setting gains nothing, and a tie goes to the
// earlier row. A full match of the layout reaches 10. A row "de,ch" for "de,fr" agrees only in the
// first element and stays below, so a converted keymap file, if there is one, is preferred.
const LegacyCase legacy_cases[] = {
    {"exact layout beats the first element of a list",
     "de-ch de,ch pc105 - -\nde-latin1 de pc105 - -\n",
     {},
     {"de"},
     1,
     "de-latin1"},
    {"list of layouts: its own row beats the row of its first layout",
     "de-latin1 de pc105 - -\nde-us de,us pc105 - -\nus us pc105 - -\n",
     {},
     {"de,us"},
     1,
     "de-us"},
    {"list of layouts: the row of its first layout",
     "us us pc105 - -\nde-latin1 de pc105 - -\n",
     {},
     {"de,us"},
     1,
     "de-latin1"},
    {"first element of the row's list", "de-ch de,ch pc105 - -\n", {}, {"de,fr"}, 1, "de-ch"},
    {"a layout is not a prefix of a longer one", "de-ch dech pc105 - -\n", {}, {"de"}, 0, unset},
    {"tie keeps the earlier row", "first de pc105 - -\nsecond de pc105 - -\n", {}, {"de"}, 1, "first"},
    {"a model that differs stops the count",
     "a de pc105 nodeadkeys -\nb de pc104 - -\n",
     {},
     {"de", "pc104", "nodeadkeys"},
     1,
     "b"},
    {"variant, then options",
     "a de pc105 nodeadkeys -\nb de pc105 nodeadkeys ctrl:nocaps\n",
     {},
     {"de", unset, "nodeadkeys", "ctrl:nocaps"},
     1,
     "b"},
    {"options count only after the variant",
     "a de pc105 nodeadkeys -\nb de pc105 bepo ctrl:nocaps\n",
     {},
     {"de", unset, "nodeadkeys", "ctrl:nocaps"},
     1,
     "a"},
    {"no variant set: a '-' column gains nothing",
     "a de pc105 nodeadkeys -\nb de pc105 - -\n",
     {},
     {"de"},
     1,
     "a"},
    {"no row fits", "us us pc105 - -\n", {}, {"de"}, 0, unset},
    {"a keymap not installed gives way to the next best row",
     "de-latin1 de pc105 - -\nde de pc105 - -\n",
     {},
     {"de"},
     1,
     "de",
     {"de-latin1"}},
    {"an installed row beats a higher score whose keymap is not installed",
     "a de pc105 nodeadkeys -\nb de pc105 - -\n",
     {},
     {"de", unset, "nodeadkeys"},
     1,
     "b",
     {"a"}},
    {"no row's keymap installed: none", "de-latin1 de pc105 - -\n", {}, {"de"}, 0, unset, {"de-latin1"}},
    {"short rows are skipped", "short de pc105 -\nde-latin1 de pc105 - -\n", {}, {"de"}, 1, "de-latin1"},
    {"converted keymap of the first layout beats a score below 10",
     "de-ch de,ch pc105 - -\n",
     {"usr/share/keymaps/xkb/de.map"},
     {"de,fr"},
     1,
     "de"},
    {"converted keymap of the first layout and variant, third directory",
     "",
     {"usr/lib/kbd/keymaps/xkb/de-nodeadkeys.map.gz"},
     {"de,fr", unset, "nodeadkeys,bepo"},
     1,
     "de-nodeadkeys"},
    {"variant list beginning with a comma gives an empty variant",
     "",
     {"usr/share/keymaps/xkb/de-.map"},
     {"de,fr", unset, ",bepo"},
     1,
     "de-"},
    {"no converted keymap looked for at 10 or more",
     "de-latin1 de pc105 - -\n",
     {"usr/share/keymaps/xkb/de.map"},
     {"de"},
     1,
     "de-latin1"},
    {"a map that cannot be opened fails the search",
     NO_MAP,
     {"usr/share/keymaps/xkb/de.map"},
     {"de,fr"},
     -ENOENT,
     "untouched"},
    {"a read failure drops the best so far", LONG_LINE_MAP.c_str(), {}, {"de"}, -ENOBUFS, "untouched"},
    {"a row that cannot be split is skipped",
     "broken \"de pc105 - -\nde-latin1 de pc105 - -\n",
     {},
     {"de"},
     1,
     "de-latin1"},
    // KEYMAP= takes only what a client could set.
    {"a keymap name a client could not set is skipped",
     "../../etc/evil de pc105 - -\n-C/dev/tty9 de pc105 - -\n.hidden de pc105 - -\nde-latin1 de pc105 - -\n",
     {},
     {"de"},
     1,
     "de-latin1"},
};

}  // namespace

// Runs the search on each table against a root of its own, where just the keymaps named by the map
// and not listed as missing are installed.
TEST(X11Convert, LegacyKeymapScoring) {
    for (const LegacyCase& t : legacy_cases) {
        SCOPED_TRACE(t.name);
        ConvertRoot root{t.map, t.converted, t.missing};
        Context c;
        c.x11_layout = t.x11.layout;
        c.x11_model = t.x11.model;
        c.x11_variant = t.x11.variant;
        c.x11_options = t.x11.options;
        // Tells the two ways of returning no keymap apart: a search that finds nothing resets this
        // to unset, and one that fails leaves it as it was.
        Opt keymap = "untouched";
        EXPECT_EQ(find_legacy_keymap(c, keymap), t.result);
        EXPECT_EQ(keymap, t.keymap);
    }
}

TEST(X11Convert, ConvertedKeymapSearchOrder) {
    struct OrderCase {
        const char* name;
        std::string layout;
        Opt variant;
        std::vector<std::string> files;
        // Relative to the root, like the entries of files.
        const char* found_at;  // nullptr: nothing found
    };
    // Directories are the outer order and suffixes the inner one. The first row has three
    // candidates and takes .map over .map.gz within usr/share/keymaps. In the second row the
    // .map.gz in usr/share/kbd/keymaps wins, although usr/lib/kbd/keymaps has a plain .map. The
    // order in which a row lists its files has no meaning.
    const OrderCase cases[] = {
        {".map before .map.gz, first directory first",
         "de",
         "nodeadkeys",
         {"usr/share/kbd/keymaps/xkb/de-nodeadkeys.map", "usr/share/keymaps/xkb/de-nodeadkeys.map.gz",
          "usr/share/keymaps/xkb/de-nodeadkeys.map"},
         "usr/share/keymaps/xkb/de-nodeadkeys.map"},
        {".map.gz of an earlier directory before .map of a later one",
         "de",
         "nodeadkeys",
         {"usr/lib/kbd/keymaps/xkb/de-nodeadkeys.map", "usr/share/kbd/keymaps/xkb/de-nodeadkeys.map.gz"},
         "usr/share/kbd/keymaps/xkb/de-nodeadkeys.map.gz"},
        {"layout alone without a variant",
         "de",
         unset,
         {"usr/lib/kbd/keymaps/xkb/de.map"},
         "usr/lib/kbd/keymaps/xkb/de.map"},
        {"only in the xkb subdirectory", "de", unset, {"usr/share/keymaps/de.map"}, nullptr},
        {"a name that would leave the directory is not looked for",
         "..",
         "/de",
         {"usr/share/keymaps/de.map"},
         nullptr},
    };
    for (const OrderCase& t : cases) {
        SCOPED_TRACE(t.name);
        // This search needs no map, so the rows run without one.
        ConvertRoot root{NO_MAP, t.files};
        std::string keymap = "untouched";
        StderrCapture capture;
        // The function returns only the name. Which file it came from appears in a debug message,
        // so that level is needed to test the order.
        log_set_max_level(LOG_DEBUG);
        int r = find_converted_keymap(t.layout, t.variant, keymap);
        std::string log = capture.finish();
        // Here a keymap not found leaves the argument alone, where find_legacy_keymap() resets it
        // to unset.
        if (!t.found_at) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(keymap, "untouched");
            continue;
        }
        const std::string name = t.variant ? t.layout + "-" + *t.variant : t.layout;
        EXPECT_EQ(r, 1);
        EXPECT_EQ(keymap, name);
        // The path tells which file was found first; the location may follow it.
        const std::string want = "Found converted keymap " + name + " at " + root.path(t.found_at);
        std::istringstream lines{log};
        std::string line;
        // A line counts if it equals the text or goes on with a blank. A bare prefix test would
        // accept a path ending in .map.gz where the one ending in .map is expected.
        bool seen = false;
        while (std::getline(lines, line))
            seen = seen || line == want || line.starts_with(want + " ");
        EXPECT_TRUE(seen) << log;
    }
}

// As for keymap_exists(): only a regular file, or a link to one, is a keymap.
TEST(X11Convert, ConvertedKeymapIsARegularFile) {
    // The target for the links below. It lies outside the xkb directories, so the search does not
    // find it by itself.
    ConvertRoot root{NO_MAP, {"usr/share/keymaps/i386/de.map"}};
    std::filesystem::create_directories(root.path("usr/share/keymaps/xkb"));
    // Each candidate has the right name and the wrong type: a FIFO in the first directory and,
    // below, a directory called de.map.gz in the second. The third directory is still empty, so
    // the search finds nothing.
    ASSERT_EQ(mkfifo(root.path("usr/share/keymaps/xkb/de.map").c_str(), 0644), 0);
    std::filesystem::create_directories(root.path("usr/share/kbd/keymaps/xkb/de.map.gz"));
    std::filesystem::create_directories(root.path("usr/lib/kbd/keymaps/xkb"));
    std::string keymap = "untouched";
    EXPECT_EQ(find_converted_keymap("de", unset, keymap), 0);
    EXPECT_EQ(keymap, "untouched");

    // A relative link is resolved from the directory holding it, so this one leads to
    // usr/lib/kbd/i386/de.map, which does not exist. A dangling link is passed over like a missing
    // file.
    ASSERT_EQ(symlink("../../i386/de.map", root.path("usr/lib/kbd/keymaps/xkb/de.map.gz").c_str()), 0);
    EXPECT_EQ(find_converted_keymap("de", unset, keymap), 0);
    // This link has an absolute target that exists and is a regular file. It lies in the same
    // directory as the dangling one, and the name now resolves to a keymap.
    ASSERT_EQ(symlink(root.path("usr/share/keymaps/i386/de.map").c_str(),
                      root.path("usr/lib/kbd/keymaps/xkb/de.map").c_str()),
              0);
    // The FIFO and the directory are still in place, so the search has to go past both to reach
    // the link.
    EXPECT_EQ(find_converted_keymap("de", unset, keymap), 1);
    EXPECT_EQ(keymap, "de");
}

// Checks how the two searches combine and what becomes of the toggle, which has no counterpart in
// the X11 settings.
TEST(X11Convert, ConsoleKeymapFollowsTheLayout) {
    struct ConvertCase {
        const char* name;
        const char* map;
        std::vector<std::string> converted;
        Opt layout, variant;
        Opt keymap, toggle;  // before
        // 1 when the console settings changed, 0 when they did not, or a negative errno value.
        int result;
        Opt want_keymap, want_toggle;
    };
    // The toggle belongs to its keymap: it survives while the keymap stays "de-latin1" and is
    // dropped when that changes. It also stays when no keymap was set and none is found. Without a
    // layout both fields are cleared, and an empty toggle is no change, so the result is 0. The
    // row with a converted keymap for the layout and variant has no map at all. Reading it would
    // give -ENOENT, so the result 1 shows that the file was found first.
    const ConvertCase cases[] = {
        {"no layout clears keymap and toggle", NO_MAP, {}, unset, unset, "de", "us", 1, unset, unset},
        {"no layout and nothing set", NO_MAP, {}, unset, unset, unset, "", 0, unset, unset},
        {"the same keymap keeps its toggle",
         "de-latin1 de pc105 - -\n",
         {},
         "de",
         unset,
         "de-latin1",
         "us",
         0,
         "de-latin1",
         "us"},
        {"a new keymap drops the toggle",
         "de-latin1 de pc105 - -\n",
         {},
         "de",
         unset,
         "us",
         "fr",
         1,
         "de-latin1",
         unset},
        {"converted keymap of the whole layout first, map not read",
         NO_MAP,
         {"usr/share/keymaps/xkb/de-nodeadkeys.map"},
         "de",
         "nodeadkeys",
         "us",
         unset,
         1,
         "de-nodeadkeys",
         unset},
        {"nothing found clears the keymap",
         "us us pc105 - -\n",
         {},
         "de",
         unset,
         "de-latin1",
         "us",
         1,
         unset,
         unset},
        {"nothing found and no keymap set",
         "us us pc105 - -\n",
         {},
         "de",
         unset,
         unset,
         "us",
         0,
         unset,
         "us"},
        {"a failed search leaves both", NO_MAP, {}, "de", unset, "us", "fr", -ENOENT, "us", "fr"},
    };
    for (const ConvertCase& t : cases) {
        SCOPED_TRACE(t.name);
        ConvertRoot root{t.map, t.converted};
        Context c;
        c.x11_layout = t.layout;
        c.x11_variant = t.variant;
        c.vc_keymap = t.keymap;
        c.vc_keymap_toggle = t.toggle;
        StderrCapture capture;
        log_set_max_level(LOG_DEBUG);
        // The log is collected before the checks, since which message to expect depends on the
        // row.
        EXPECT_EQ(x11_convert_to_vconsole(c), t.result);
        std::string log = capture.finish();
        EXPECT_EQ(c.vc_keymap, t.want_keymap);
        EXPECT_EQ(c.vc_keymap_toggle, t.want_toggle);
        // The expected toggle is always '' because every row that changes something also ends with
        // the toggle unset.
        if (t.result == 1) {
            const std::string want =
                "Changing virtual console keymap to '" + t.want_keymap.value_or("") + "' toggle ''";
            EXPECT_NE(log.find(want), std::string::npos) << log;
        }
        // Picks the rows where a search ran and found nothing. The message names the layout, which
        // is "de" in each of them.
        if (t.layout && !t.want_keymap) {
            EXPECT_NE(log.find("No conversion to virtual console map found for \"de\"."), std::string::npos)
                << log;
        }
    }
}
