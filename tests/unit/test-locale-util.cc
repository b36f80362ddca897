// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "locale-archive.h"
#include "locale-util.h"
#include "locale-variables.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

struct ValidCase {
    std::string name;
    bool valid;
};

const ValidCase valid_cases[] = {
    {"de_DE.UTF-8", true},
    {"sr_RS.UTF-8@latin", true},
    {"C", true},
    {"C.UTF-8", true},
    {"de_DE:en", true},
    {"en_US.ISO-8859-15", true},
    {"a+b,c", true},
    {std::string(128, 'a'), true},
    {std::string(129, 'a'), false},
    {"", false},
    {"../x", false},
    {"a..b", false},
    {".hidden", false},
    {"a/b", false},
    {"/usr/lib/locale/C.utf8", false},
    {"a b", false},
    {"a\tb", false},
    {"a\"b", false},
    {"a'b", false},
    {"a\nb", false},
    {"a$b", false},
    {"a\\b", false},
    {"a=b", false},
    {std::string{"C\0x", 3}, false},
    {"de_DE.UTF-8\x7f", false},
    {"\xc3\xa4", false},
};

TEST(LocaleUtil, IsValid) {
    for (const ValidCase& t : valid_cases) {
        SCOPED_TRACE(testing::PrintToString(t.name));
        EXPECT_EQ(locale_is_valid(t.name), t.valid);
    }
}

// gettext's list of message catalogs: every element a name locale_is_valid() takes, none empty.
TEST(LocaleUtil, LanguageListIsValid) {
    const ValidCase cases[] = {
        {"de", true},
        {"de_DE:de", true},
        {"pt_BR:pt:en_GB.UTF-8@euro:en", true},
        {std::string(128, 'a'), true},
        {"de_DE:" + std::string(128, 'a'), false},
        {"", false},
        {":", false},
        {"de::en", false},
        {":de", false},
        {"de:", false},
        {"de:.hidden", false},
        {"de:../x", false},
        {"de:a/b", false},
        {"de:a b", false},
    };
    for (const ValidCase& t : cases) {
        SCOPED_TRACE(testing::PrintToString(t.name));
        EXPECT_EQ(language_list_is_valid(t.name), t.valid);
    }
}

TEST(LocaleUtil, IsInstalled) {
    EXPECT_GT(locale_is_installed("C"), 0);
    EXPECT_GT(locale_is_installed("POSIX"), 0);
    EXPECT_EQ(locale_is_installed("xx_VELKOR.UTF-8"), 0);
    // newlocale() would take a path; a name that is not valid is never looked up.
    EXPECT_EQ(locale_is_installed("/usr/lib/locale/C.utf8"), 0);
    EXPECT_EQ(locale_is_installed("../locale/C.utf8"), 0);
    EXPECT_EQ(locale_is_installed(""), 0);
}

// Copies of C.UTF-8's compiled data stand in for other locales, as in the integration tests.
constexpr const char* C_UTF8_DATA = "/usr/lib/locale/C.utf8";

void install_stand_in(const std::string& dir) {
    std::filesystem::create_directories(std::filesystem::path{dir}.parent_path());
    std::filesystem::copy(C_UTF8_DATA, dir, std::filesystem::copy_options::recursive);
}

// glibc's own answer, from a fresh process that remembers no earlier one.
bool glibc_loads(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
        _exit(loc ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two LOCPATH directories, with an empty entry between them.
class LocaleLookup : public testing::Test {
protected:
    LocaleLookup() {
        std::filesystem::create_directories(root_.path("a"));
        std::filesystem::create_directories(root_.path("b"));
    }
    void SetUp() override {
        if (access(C_UTF8_DATA, R_OK) < 0)
            GTEST_SKIP() << "needs the C.UTF-8 locale data in " << C_UTF8_DATA;
    }
    std::string path(std::string_view relative) const { return root_.path(relative); }

private:
    SandboxRoot root_;  // a fresh path each time: no lookup of an earlier test can be remembered
    ScopedEnv locpath_{"LOCPATH", (root_.path("a") + "::" + root_.path("b")).c_str()};
};

struct InstalledCase {
    const char* name;
    bool installed;
};

const InstalledCase installed_cases[] = {
    {"de_DE.UTF-8", true},
    {"de_DE.utf8", true},
    {"de_DE.Utf-8", true},
    {"fr_FR.UTF-8", true},  // second directory
    {"sr_RS.UTF-8@latin", true},
    {"C.UTF-8", true},  // the built-in directory comes after LOCPATH
    {"C", true},
    {"POSIX", true},
    {"en_GB", false},  // only en_GB.utf8 is there
    {"it_IT.UTF-8", false},
    {"es_ES.UTF-8", false},
    {"xx_XX.UTF-8", false},
};

TEST_F(LocaleLookup, AgreesWithGlibc) {
    install_stand_in(path("a/de_DE.utf8"));
    install_stand_in(path("a/sr_RS.utf8@latin"));
    install_stand_in(path("a/en_GB.utf8"));
    install_stand_in(path("b/fr_FR.utf8"));
    // Half-installed: newlocale() needs every category.
    install_stand_in(path("b/it_IT.utf8"));
    std::filesystem::remove(path("b/it_IT.utf8/LC_TIME"));
    install_stand_in(path("b/es_ES.utf8"));
    std::filesystem::remove(path("b/es_ES.utf8/LC_MESSAGES/SYS_LC_MESSAGES"));

    for (const InstalledCase& t : installed_cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(locale_is_installed(t.name) > 0, t.installed);
        EXPECT_EQ(glibc_loads(t.name), t.installed);
    }
}

TEST_F(LocaleLookup, SeesTheMachineAsItIsNow) {
    auto listed = [](const char* name) {
        std::vector<std::string> names;
        EXPECT_EQ(locale_list_installed(names), 0);
        return std::count(names.begin(), names.end(), name);
    };
    EXPECT_EQ(locale_is_installed("de_DE.UTF-8"), 0);
    EXPECT_EQ(listed("de_DE.utf8"), 0);

    // As a generator would, right after the refusal.
    install_stand_in(path("b/de_DE.utf8"));
    EXPECT_GT(locale_is_installed("de_DE.UTF-8"), 0);
    EXPECT_EQ(listed("de_DE.utf8"), 1);
    install_stand_in(path("a/de_DE.utf8"));
    EXPECT_EQ(listed("de_DE.utf8"), 1);

    std::filesystem::remove_all(path("a/de_DE.utf8"));
    std::filesystem::remove_all(path("b/de_DE.utf8"));
    EXPECT_EQ(locale_is_installed("de_DE.UTF-8"), 0);
    EXPECT_EQ(listed("de_DE.utf8"), 0);
}

// Answers are remembered only once their files have stood still for a while; each change after that
// is seen at the next lookup all the same.
TEST_F(LocaleLookup, RememberedAnswersFollowTheFiles) {
    install_stand_in(path("a/en_GB.utf8"));
    install_stand_in(path("b/fr_FR.utf8"));
    auto look_up_all = [] {
        EXPECT_EQ(locale_is_installed("de_DE.UTF-8"), 0);
        EXPECT_GT(locale_is_installed("en_GB.UTF-8"), 0);
        EXPECT_GT(locale_is_installed("fr_FR.UTF-8"), 0);
    };
    unsigned lookups = locale_installed_lookups();
    {
        ScopedEnv unsettled{"VELKOR_FILE_SETTLE_USEC", "3600000000"};
        look_up_all();
        look_up_all();
        EXPECT_EQ(locale_installed_lookups(), lookups + 6);
    }
    ScopedEnv settled{"VELKOR_FILE_SETTLE_USEC", "0"};
    // Twice: remembering ours may have reached the bound on remembered answers, which starts over.
    look_up_all();
    look_up_all();
    lookups = locale_installed_lookups();
    look_up_all();
    EXPECT_EQ(locale_installed_lookups(), lookups);  // from memory

    // Settled at once, the answers could see these changes in their own clock tick; a second later,
    // as they would be after the real wait.
    install_stand_in(path("b/de_DE.utf8"));
    std::filesystem::remove(path("a/en_GB.utf8/LC_MESSAGES/SYS_LC_MESSAGES"));
    std::filesystem::remove(path("b/fr_FR.utf8/LC_TIME"));
    for (const char* changed : {"b", "a/en_GB.utf8/LC_MESSAGES", "b/fr_FR.utf8"})
        touch_later(path(changed), 1);
    EXPECT_GT(locale_is_installed("de_DE.UTF-8"), 0);
    EXPECT_EQ(locale_is_installed("en_GB.UTF-8"), 0);
    EXPECT_EQ(locale_is_installed("fr_FR.UTF-8"), 0);
}

// A link's target can arrive while the directory that holds the link stays as it was.
TEST_F(LocaleLookup, LinkToALocaleStillToComeIsLookedUpEachTime) {
    ASSERT_EQ(symlink(path("elsewhere/it_IT.utf8").c_str(), path("a/it_IT.utf8").c_str()), 0);
    ScopedEnv settled{"VELKOR_FILE_SETTLE_USEC", "0"};
    EXPECT_EQ(locale_is_installed("it_IT.UTF-8"), 0);
    unsigned lookups = locale_installed_lookups();
    EXPECT_EQ(locale_is_installed("it_IT.UTF-8"), 0);
    EXPECT_EQ(locale_installed_lookups(), lookups + 1);

    install_stand_in(path("elsewhere/it_IT.utf8"));
    EXPECT_GT(locale_is_installed("it_IT.UTF-8"), 0);
}

TEST_F(LocaleLookup, ListIsSortedAndHoldsOnlyWholeLocales) {
    install_stand_in(path("b/fr_FR.utf8"));
    install_stand_in(path("a/de_DE.utf8"));
    install_stand_in(path("a/it_IT.utf8"));
    std::filesystem::remove(path("a/it_IT.utf8/LC_CTYPE"));
    // Two spellings of one locale, and one spelling alone.
    install_stand_in(path("b/de_DE.UTF-8"));
    install_stand_in(path("b/en_GB.UTF-8"));
    std::filesystem::create_directories(path("a/empty"));
    std::ofstream{path("a/locale-archive")} << "not a locale";

    std::vector<std::string> names;
    ASSERT_EQ(locale_list_installed(names), 0);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const char* name : {"C", "C.utf8", "POSIX", "de_DE.utf8", "en_GB.UTF-8", "fr_FR.utf8"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    for (const char* name : {"it_IT.utf8", "empty", "locale-archive", "de_DE.UTF-8"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    for (const std::string& name : names)
        EXPECT_GT(locale_is_installed(name), 0) << name;
}

// A locale archive as the C library's tools write it: a header of 32-bit words in host order, a
// table of name slots, then the strings. A slot with no name was never used; one with a name but no
// locale record is a locale removed from the archive.
struct ArchiveSlot {
    const char* name;  // nullptr: never used
    bool present;
};

std::string make_archive(const std::vector<ArchiveSlot>& slots) {
    constexpr uint32_t header_words = 14, slot_words = 3;
    const uint32_t table_offset = header_words * 4;
    const uint32_t string_offset = table_offset + static_cast<uint32_t>(slots.size()) * slot_words * 4;
    std::string strings;
    std::vector<uint32_t> table;
    for (const ArchiveSlot& slot : slots) {
        uint32_t name_offset = 0;
        if (slot.name) {
            name_offset = string_offset + static_cast<uint32_t>(strings.size());
            strings += slot.name;
            strings += '\0';
        }
        table.insert(table.end(), {0x1234, name_offset, slot.present ? 1U : 0U});
    }
    const uint32_t header[header_words] = {
        0xde020109,
        0,
        table_offset,
        static_cast<uint32_t>(slots.size()),
        static_cast<uint32_t>(slots.size()),
        string_offset,
        static_cast<uint32_t>(strings.size()),
        static_cast<uint32_t>(strings.size()),
    };
    std::string out(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(uint32_t));
    return out + strings;
}

TEST(LocaleUtil, ArchiveNames) {
    SandboxRoot root;
    std::string archive = root.write(
        "usr/lib/locale/locale-archive",
        make_archive({{"de_DE.utf8", true}, {nullptr, false}, {"it_IT.utf8", false}, {"fr_FR.utf8", true}}));

    std::vector<std::string> names;
    ASSERT_EQ(locale_archive_read_names(archive, names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"de_DE.utf8", "fr_FR.utf8"}));

    // Cut short, or not an archive at all: never a list of names.
    std::filesystem::resize_file(archive, 100);
    EXPECT_EQ(locale_archive_read_names(archive, names), -EBADMSG);
    root.write("usr/lib/locale/locale-archive", "LANG=de_DE.UTF-8\n");
    EXPECT_EQ(locale_archive_read_names(archive, names), -EBADMSG);
    EXPECT_EQ(locale_archive_read_names(root.path("usr/lib/locale"), names), -EBADMSG);
    EXPECT_EQ(locale_archive_read_names(root.path("missing"), names), -ENOENT);
}

TEST(LocaleUtil, VariableNames) {
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LANG), "LANG");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LANGUAGE), "LANGUAGE");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LC_MESSAGES), "LC_MESSAGES");
    EXPECT_STREQ(locale_variable_to_string(VARIABLE_LC_IDENTIFICATION), "LC_IDENTIFICATION");
    EXPECT_EQ(locale_variable_to_string(_VARIABLE_LC_MAX), nullptr);
    EXPECT_EQ(locale_variable_to_string(-1), nullptr);

    // Every slot has a distinct name of its own kind, so no file line can land in two slots.
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        SCOPED_TRACE(i);
        std::string name = locale_variable_to_string(i);
        EXPECT_TRUE(name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_"));
        for (int j = 0; j < i; j++)
            EXPECT_NE(name, locale_variable_to_string(j));
    }
}

}  // namespace
