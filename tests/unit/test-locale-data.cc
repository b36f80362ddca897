// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "locale-data.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Tests how the locale settings are read from etc/locale.conf or the environment, pruned, written
// back and served as a property. Most tests put the file in a SandboxRoot, run locale_read_data()
// or locale_write_data() on a Context and compare its Locale group through locale_list(). The
// Context also carries tracking data: its stamp is empty when no file backs the group, and its
// parse count shows when the file was really read. A change is made by reading, altering a copy of
// the values and writing that copy, with room in between for another program's edit.
struct PruneCase {
    const char* name;
    std::vector<std::pair<int, const char*>> in;
    std::vector<std::string> want;
};

// An empty LANG survives pruning while any other empty value goes. LC_TIME=C with no LANG stays,
// as there is nothing it could repeat.
const PruneCase prune_cases[] = {
    {"equal to LANG dropped",
     {{VARIABLE_LANG, "de_DE.UTF-8"}, {VARIABLE_LC_MESSAGES, "de_DE.UTF-8"}},
     {"LANG=de_DE.UTF-8"}},
    {"LANGUAGE equal to LANG dropped",
     {{VARIABLE_LANG, "en_US.UTF-8"}, {VARIABLE_LANGUAGE, "en_US.UTF-8"}},
     {"LANG=en_US.UTF-8"}},
    {"nothing to compare with", {{VARIABLE_LC_TIME, "C"}}, {"LC_TIME=C"}},
    {"empty values dropped", {{VARIABLE_LANG, "C"}, {VARIABLE_LC_TIME, ""}}, {"LANG=C"}},
    {"empty LANG kept", {{VARIABLE_LANG, ""}, {VARIABLE_LC_TIME, ""}}, {"LANG="}},
    {"different values kept",
     {{VARIABLE_LANG, "de_DE.UTF-8"}, {VARIABLE_LC_TIME, "en_GB.UTF-8"}},
     {"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"}},
};

}  // namespace

TEST(LocaleConf, PruneRedundant) {
    for (const PruneCase& t : prune_cases) {
        SCOPED_TRACE(t.name);
        Context c;
        for (auto [i, v] : t.in)
            c.locale_values[i] = v;
        locale_prune_redundant(c.locale_values);
        EXPECT_EQ(locale_list(c), t.want);
    }
}

TEST(LocaleConf, MissingFileMirrorsEnvironment) {
    SandboxRoot root;
    // LC_TIME is empty and LC_NUMERIC repeats LANG, so the environment is pruned by the same rules
    // as above and only LANG is left.
    ScopedEnv lang{"LANG", "C.UTF-8"};
    ScopedEnv time{"LC_TIME", ""};
    ScopedEnv numeric{"LC_NUMERIC", "C.UTF-8"};
    Context c;
    EXPECT_EQ(locale_read_data(c, nullptr), 0);
    EXPECT_EQ(locale_list(c), std::vector<std::string>{"LANG=C.UTF-8"});
    // No file means no stamp, so nothing can make the file written below look already read.
    EXPECT_FALSE(c.locale_tracking.stamp);

    // A file that appears later is parsed whatever its time.
    root.write("etc/locale.conf", "LANG=de_DE.UTF-8\n");
    EXPECT_EQ(locale_read_data(c, nullptr), 0);
    EXPECT_EQ(locale_list(c), std::vector<std::string>{"LANG=de_DE.UTF-8"});
}

TEST(LocaleConf, UnreadableFileIsAnErrorUntilItIsFixed) {
    SandboxRoot root;
    Context c;
    root.write("etc/locale.conf", "LANG=de_DE.UTF-8\n");
    ASSERT_EQ(locale_read_data(c, nullptr), 0);

    std::filesystem::remove(root.path("etc/locale.conf"));
    // A directory can be opened for reading but not read, which gives a failure that holds even
    // for root, unlike one made with permissions.
    std::filesystem::create_directory(root.path("etc/locale.conf"));
    // Every read tries again, even for the same message, and nothing is served meanwhile.
    auto m = new_message();
    EXPECT_EQ(locale_read_data(c, m.get()), -EISDIR);
    EXPECT_EQ(locale_read_data(c, m.get()), -EISDIR);
    // One good read and two failed ones: a failure counts as a parse but not as an answer for the
    // message.
    EXPECT_EQ(c.locale_tracking.parses, 3U);
    EXPECT_FALSE(c.locale_tracking.stamp);
    // The values of the first read are gone too, so a failed read cannot pass off old settings as
    // current.
    EXPECT_EQ(locale_list(c), std::vector<std::string>{});

    std::filesystem::remove(root.path("etc/locale.conf"));
    root.write("etc/locale.conf", "LANG=fr_FR.UTF-8\n");
    // Still the same message: once the file is good again, the earlier failures do not stand in
    // the way.
    EXPECT_EQ(locale_read_data(c, m.get()), 0);
    EXPECT_EQ(locale_list(c), std::vector<std::string>{"LANG=fr_FR.UTF-8"});
}

TEST(LocaleConf, StrayLinesCostOnlyThemselves) {
    SandboxRoot root;
    Context c;
    // The good first and last lines show that reading goes on past the foreign assignment and the
    // value that is not UTF-8, and that the carriage returns do not end up in the values.
    root.write("etc/locale.conf",
               "LANG=de_DE.UTF-8\r\nFOO=$BAR\r\nLC_TIME=\xff\r\nLC_MESSAGES=fr_FR.UTF-8\r\n");
    // Keeps what is logged about the bad lines out of the test output; the text itself is not
    // checked.
    StderrCapture capture;
    ASSERT_EQ(locale_read_data(c, nullptr), 0);
    (void)capture.finish();
    EXPECT_EQ(locale_list(c), (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"}));
}

// Edited in place: an administrator's notes and lines that are not ours stay where they are.
TEST(LocaleConf, WriteThenRead) {
    SandboxRoot root;
    root.write("etc/locale.conf", "# chosen at install\nLANG=C\nFOO=bar\nLC_MESSAGES=C\n# end\n");
    Context c;
    // LC_MESSAGES is left unset and LC_PAPER is empty: the first loses its line in the file and
    // the second gets none. LANG is replaced where it stands, and LC_TIME, which had no line, goes
    // to the end.
    LocaleValues values;
    values[VARIABLE_LANG] = "de_DE.UTF-8";
    values[VARIABLE_LC_TIME] = "en_GB.UTF-8";
    values[VARIABLE_LC_PAPER] = "";
    std::optional<std::vector<std::string>> written;
    ASSERT_EQ(locale_write_data(c, values, written), 0);
    EXPECT_EQ(root.read("etc/locale.conf"),
              "# chosen at install\nLANG=de_DE.UTF-8\nFOO=bar\n# end\nLC_TIME=en_GB.UTF-8\n");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"}));

    // The group holds what was written; the next read parses the file once to be sure of it.
    EXPECT_EQ(locale_list(c), *written);
    EXPECT_EQ(locale_read_data(c, nullptr), 0);
    // The write did not count as a parse, so this one comes from the read just above.
    EXPECT_EQ(c.locale_tracking.parses, 1U);
    EXPECT_EQ(locale_list(c), *written);
}

// What the group was read as is what a change is made against; the file at the write may hold more.
TEST(LocaleConf, WriteChangesOnlyWhatItSets) {
    // Each case plays one change: the file as first read, the file as found at the write, the
    // variables to set, and the exact text wanted afterwards.
    struct Case {
        const char* name;
        const char* read;       // nullptr: no file when read, nor when written
        const char* meanwhile;  // what another program left there before the write
        std::vector<std::pair<int, const char*>> set;
        const char* want;
    };
    // In the first case LC_TIME appears only after the read, so the change to LANG knows nothing
    // of it and must leave it. In the case of a variable equal to LANG, a kept LC_TIME line would
    // pin the old de_DE.UTF-8 while LANG moves on to fr_FR.UTF-8.
    const Case cases[] = {
        {"another writer's new line stays",
         "LANG=de_DE.UTF-8\n",
         "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
         {{VARIABLE_LANG, "fr_FR.UTF-8"}},
         "LANG=fr_FR.UTF-8\nLC_TIME=en_GB.UTF-8\n"},
        {"another writer's value of a variable left alone stays",
         "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
         "LANG=de_DE.UTF-8\nLC_TIME=fr_FR.UTF-8\n",
         {{VARIABLE_LANG, "it_IT.UTF-8"}},
         "LANG=it_IT.UTF-8\nLC_TIME=fr_FR.UTF-8\n"},
        {"the change wins over another writer's of the same variable",
         "LANG=de_DE.UTF-8\n",
         "LANG=en_US.UTF-8\n",
         {{VARIABLE_LANG, "fr_FR.UTF-8"}},
         "LANG=fr_FR.UTF-8\n"},
        {"a variable equal to LANG followed it, and still does",
         "LANG=de_DE.UTF-8\nLC_TIME=de_DE.UTF-8\n",
         "LANG=de_DE.UTF-8\nLC_TIME=de_DE.UTF-8\n",
         {{VARIABLE_LANG, "fr_FR.UTF-8"}},
         "LANG=fr_FR.UTF-8\n"},
        {"unset by the change",
         "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
         "# note\nLANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
         {{VARIABLE_LC_TIME, ""}},
         "# note\nLANG=de_DE.UTF-8\n"},
        {"what the call names is written though it read as unchanged",
         "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
         "LC_TIME=en_GB.UTF-8\n",
         {{VARIABLE_LANG, "de_DE.UTF-8"}, {VARIABLE_LC_TIME, "fr_FR.UTF-8"}},
         "LC_TIME=fr_FR.UTF-8\nLANG=de_DE.UTF-8\n"},
        {"no file: the environment it was read from is written",
         nullptr,
         nullptr,
         {{VARIABLE_LC_TIME, "en_GB.UTF-8"}},
         "LANG=C.UTF-8\nLC_TIME=en_GB.UTF-8\n"},
    };
    // Fixed for the last case, where there is no file and LANG=C.UTF-8 can only come from here.
    ScopedEnv lang{"LANG", "C.UTF-8"};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // The case without a file still needs the directory, as the write has to create the file
        // in it.
        std::filesystem::create_directories(root.path("etc"));
        if (t.read)
            root.write("etc/locale.conf", t.read);
        Context c;
        ASSERT_EQ(locale_read_data(c, nullptr), 0);
        // Starts as a copy of what was read, so that an entry the case does not set equals the one
        // in the Context and is no change.
        LocaleValues values = c.locale_values;
        LocaleNamed named{};
        for (auto [i, v] : t.set) {
            values[i] = v;
            // Only a variable given a value is marked. One set to "" is being unset, so there is
            // no value that would have to be written.
            named[i] = *v != '\0';
        }
        // Has to come between the read and the write: the Context still holds the old state while
        // the file has moved on.
        if (t.meanwhile)
            root.write("etc/locale.conf", t.meanwhile);
        std::optional<std::vector<std::string>> written;
        ASSERT_EQ(locale_write_data(c, values, written, named), 0);
        EXPECT_EQ(root.read("etc/locale.conf"), t.want);

        // The group, the list for the log and a fresh reader agree on what the file holds.
        Context fresh;
        // Read into a new Context, since c could repeat its own idea of the file instead of what
        // is there.
        ASSERT_EQ(locale_read_data(fresh, nullptr), 0);
        EXPECT_EQ(locale_list(c), locale_list(fresh));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, locale_list(fresh));
    }
}

TEST(LocaleConf, WritingNothingRemovesTheFile) {
    SandboxRoot root;
    root.write("etc/locale.conf", "LANG=C\n");
    Context c;
    ASSERT_EQ(locale_read_data(c, nullptr), 0);
    LocaleValues values;
    // An empty LANG survives pruning but is not worth a line, so nothing is left to write and the
    // file goes.
    values[VARIABLE_LANG] = "";
    std::optional<std::vector<std::string>> written;
    ASSERT_EQ(locale_write_data(c, values, written), 0);
    EXPECT_FALSE(root.exists("etc/locale.conf"));
    EXPECT_FALSE(written);
    EXPECT_FALSE(c.locale_tracking.stamp);

    // Removing an absent file is no failure either.
    EXPECT_EQ(locale_write_data(c, values, written), 0);

    // A note is kept, and then the file, which sets nothing: not our environment's locale either.
    ScopedEnv lang{"LANG", "C.UTF-8"};
    // The note makes the difference to the first part: LANG loses its line, but the file stays for
    // the sake of the comment.
    root.write("etc/locale.conf", "# keep me\nLANG=C\n");
    ASSERT_EQ(locale_read_data(c, nullptr), 0);
    ASSERT_EQ(locale_write_data(c, values, written), 0);
    EXPECT_EQ(root.read("etc/locale.conf"), "# keep me\n");
    EXPECT_FALSE(written);
    Context fresh;
    ASSERT_EQ(locale_read_data(fresh, nullptr), 0);
    // An existing file that sets nothing gives an empty group. Were it treated like a missing one,
    // LANG=C.UTF-8 from the environment would show up here.
    EXPECT_EQ(locale_list(fresh), std::vector<std::string>{});
}

TEST(LocaleConf, PropertyServesTheSetValuesOncePerMessage) {
    SandboxRoot root;
    // LANG comes last in the file and LC_TIME is empty; the property must still list LANG first
    // and leave LC_TIME out.
    root.write("etc/locale.conf", "LC_MESSAGES=fr_FR.UTF-8\nLC_TIME=\nLANG=de_DE.UTF-8\n");
    Context c;
    auto m = new_message();
    // g_variant_new_parsed() returns a floating reference; sinking it gives the smart pointer a
    // full one to release.
    GVariantPtr want{
        g_variant_ref_sink(g_variant_new_parsed("['LANG=de_DE.UTF-8', 'LC_MESSAGES=fr_FR.UTF-8']"))};
    // Both rounds use the same message, so the second must be served without another parse.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        GVariantPtr v;
        ASSERT_EQ(get_property(property_get_locale, &c, m.get(), "Locale", &v), 0);
        ASSERT_TRUE(v);
        EXPECT_TRUE(g_variant_equal(v.get(), want.get())) << GCharPtr{g_variant_print(v.get(), FALSE)}.get();
    }
    EXPECT_EQ(c.locale_tracking.parses, 1U);

    std::filesystem::remove(root.path("etc/locale.conf"));
    std::filesystem::create_directory(root.path("etc/locale.conf"));
    // The file is checked once per message, so the old message would still get the old values; a
    // new one is needed to notice the change.
    auto later = new_message();
    BusError error;
    // The getter reports the failure both as a negative errno and as a bus error, which names the
    // full path under the sandbox root and gives the system's text for EISDIR.
    EXPECT_EQ(get_property(property_get_locale, &c, later.get(), "Locale", nullptr, &error), -EISDIR);
    EXPECT_EQ(error.name, BUS_ERROR_FAILED);
    EXPECT_EQ(error.message,
              "Failed to read locale data from " + root.path("etc/locale.conf") + ": Is a directory");
}
