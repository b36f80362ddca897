// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "mapping.h"
#include "sandbox.h"
#include "test-helpers.h"
#include "vconsole-convert.h"

namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t unset = std::nullopt;

const char* const MAP =
    "# keymap layout model variant options\n"
    "de-latin1   de  pc105  -           -\n"
    "de-latin1   fr  pc105  -           -\n"
    "dvorak      us  pc105  dvorak      terminate:ctrl_alt_bksp\n"
    "quoted      \"\" pc105  \"\"  \"\" extra words\n"
    "De-Latin1   de  pc104  -           -\n"
    "short       us  pc105\n"
    "bad-x11     'de\"x'  pc105  -  -\n"
    "bad-x11     de  pc104  -           -\n";

struct ConvertCase {
    const char* name;
    Opt keymap;
    X11Values before;
    // 1 when the X11 settings changed, 0 when they stayed as they were.
    int result;
    X11Values after;
    std::vector<std::string> log;  // messages in order; debug records add their source location
};

const ConvertCase convert_cases[] = {
    {"dashes are unset, first row wins",
     "de-latin1",
     {},
     1,
     {"de", "pc105", unset, unset},
     {"Changing X11 keyboard layout to 'de' model 'pc105' variant '' options ''"}},
    {"every column",
     "dvorak",
     {"de", unset, "nodeadkeys", unset},
     1,
     {"us", "pc105", "dvorak", "terminate:ctrl_alt_bksp"},
     {"Changing X11 keyboard layout to 'us' model 'pc105' variant 'dvorak' options "
      "'terminate:ctrl_alt_bksp'"}},
    {"empty words are unset too, extra words unused",
     "quoted",
     {"de", unset, unset, unset},
     1,
     {unset, "pc105", unset, unset},
     {"Changing X11 keyboard layout to '' model 'pc105' variant '' options ''"}},
    {"row equal to the settings",
     "de-latin1",
     {"de", "pc105", unset, unset},
     0,
     {"de", "pc105", unset, unset},
     {"X11 keyboard layout did not need to be modified."}},
    {"keymap names compare with case",
     "De-Latin1",
     {"de", "pc105", unset, unset},
     1,
     {"de", "pc104", unset, unset},
     {"Changing X11 keyboard layout to 'de' model 'pc104' variant '' options ''"}},
    {"no row: settings kept",
     "xx",
     {"de", "pc105", unset, unset},
     0,
     {"de", "pc105", unset, unset},
     {"Invalid line MAP:7, ignoring.",
      "X11 keyboard layout was not modified: no conversion found for \"xx\"."}},
    // The X11 file takes only what a client could set.
    {"a row with values a client could not set is skipped",
     "bad-x11",
     {},
     1,
     {"de", "pc104", unset, unset},
     {"Invalid line MAP:7, ignoring.", "MAP:8: invalid X11 keyboard settings, ignoring line.",
      "Changing X11 keyboard layout to 'de' model 'pc104' variant '' options ''"}},
    {"keymap cleared while a layout is set",
     unset,
     {"de", unset, unset, "ctrl:nocaps"},
     1,
     {},
     {"Changing X11 keyboard layout to '' model '' variant '' options ''"}},
    {"keymap empty while only empty strings are set",
     "",
     {"", "", unset, unset},
     0,
     {},
     {"X11 keyboard layout did not need to be modified."}},
};

// Splits at newlines and drops them. Text after the last newline is left out, and empty text gives
// no lines, so a case that logs nothing would compare with an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // The condition assigns end before the body or the step uses it.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

}  // namespace

// Each row gets its own root, map file and context, so nothing carries over. The variable has to
// be set before the conversion runs and is held by env until the end of the iteration.
TEST(VConsoleConvert, TakesTheFirstMatchingRow) {
    for (const ConvertCase& t : convert_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string map = root.write("map", MAP);
        ScopedEnv env{"VELKOR_KBD_MODEL_MAP", map.c_str()};
        Context c;
        c.vc_keymap = t.keymap;
        store(c, t.before);

        StderrCapture capture;
        // Some of the expected messages are debug records, which appear only at this level.
        log_set_max_level(LOG_DEBUG);
        int r = vconsole_convert_to_x11(c);
        std::string log = capture.finish();

        EXPECT_EQ(r, t.result);
        EXPECT_EQ(values_of(c), t.after);
        std::vector<std::string> got = lines_of(log);
        // The sizes must agree before the loop, since it uses an index into got to read t.log as
        // well.
        ASSERT_EQ(got.size(), t.log.size()) << log;
        for (size_t i = 0; i < got.size(); i++) {
            std::string want = t.log[i];
            // The table cannot know the temporary path, so it writes MAP and the path is put in
            // here: "Invalid line MAP:7" becomes the same text with the real file name. Messages
            // without MAP stay as they are.
            if (size_t at = want.find("MAP"); at != std::string::npos)
                want.replace(at, 3, map);
            // Only the beginning is compared, because a debug record goes on with its source
            // location.
            EXPECT_TRUE(got[i].starts_with(want)) << got[i];
        }
    }
}

// Settings are stored first so that the failed conversion has something to damage: the error must
// come back as -ENOENT with layout and model unchanged.
TEST(VConsoleConvert, MissingMapFailsAndKeepsTheSettings) {
    SandboxRoot root;
    ScopedEnv env{"VELKOR_KBD_MODEL_MAP", root.path("no-such-map").c_str()};
    Context c;
    c.vc_keymap = "de-latin1";
    store(c, {"us", "pc105", unset, unset});
    EXPECT_EQ(vconsole_convert_to_x11(c), -ENOENT);
    EXPECT_EQ(values_of(c), (X11Values{"us", "pc105", unset, unset}));
}
