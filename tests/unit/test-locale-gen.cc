// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus-error.h"
#include "config.h"
#include "fd-util.h"
#include "locale-gen.h"
#include "locale-util.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Checks how entries in etc/locale.gen are enabled and how the configured generator is run, each
// case under a SandboxRoot of its own. Some tests call locale_gen_enable_entry() and compare the
// resulting file; others put a shell script in the generator's place and start it through
// run_generator(). process_locale() joins the two, repeating a request after each run until it is
// settled. Both helpers iterate the default main context themselves, so a test gets the outcome as
// a plain return value. The scripts leave their traces as files under the root, which the tests
// read back.
constexpr const char* LOCALE_GEN = "etc/locale.gen";
// These paths have no leading slash because they are joined to the sandbox root; GENERATOR drops
// the first character of its absolute path for the same reason.
constexpr const char* SUPPORTED = "usr/share/i18n/SUPPORTED";
// The configured generator, under the sandbox root.
constexpr const char* GENERATOR = &LOCALE_GEN_PATH[1];

// Creates missing parents too. Several tests use it to put a directory where a file is expected,
// which makes reading that file fail with EISDIR.
void make_dir(const SandboxRoot& root, const char* relative) {
    std::filesystem::create_directories(root.path(relative));
}

// A stand-in generator that counts its runs in <root>/runs. It gets nothing of our environment, so
// an "@" in body stands for the root.
void write_generator(const SandboxRoot& root, std::string body, mode_t mode = 0755) {
    // The search starts over from the beginning after each replacement, so it ends only if the
    // root's own path contains no "@".
    for (size_t at; (at = body.find('@')) != std::string::npos;)
        body.replace(at, 1, root.dir());
    // The counting line comes before body, so a run is recorded even when body fails or replaces
    // the shell with exec. Appending gives one "run" line per run.
    std::string p = root.write(GENERATOR, "#!/bin/sh\necho run >> '" + root.path("runs") + "'\n" + body);
    // The explicit chmod makes the mode independent of the umask. A failed ASSERT leaves just this
    // function, and the calling test carries on.
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// A failed stat gives 0, so two failed lookups would compare equal; the test that uses this
// compares the content as well.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) < 0 ? 0 : st.st_ino;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
// becomes 0644. A failed stat gives 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) < 0 ? 0 : st.st_mode & 07777;
}

// Slots not named keep what a default LocaleValues holds, and an index given twice takes the later
// value.
LocaleValues values_of(std::initializer_list<std::pair<int, const char*>> assignments) {
    LocaleValues v;
    for (auto [i, value] : assignments)
        v[i] = value;
    return v;
}

// Runs the generator on this thread's loop until it has ended.
int run_generator(uint64_t limit_usec = 60'000'000) {
    // Unset means still running. A plain int would not do, as 0 and negative numbers are both real
    // results.
    std::optional<int> result;
    // Declared after result and so destroyed before it, because the callback writes to result by
    // reference.
    std::unique_ptr<ChildWatch> child;
    int r = locale_gen_execute(
        limit_usec, [&result](int k) { result = k; }, child);
    // A start that fails is reported at once, without waiting for the callback.
    if (r < 0)
        return r;
    // TRUE lets each iteration sleep until an event source is ready, so this does not spin. The
    // callback has to run from this loop for the wait to end.
    while (!result)
        g_main_context_iteration(nullptr, TRUE);
    return *result;
}

// Has values generated as a SetLocale call does: after each run, called again for the same message.
int process_locale(const LocaleValues& values, BusError& error, uint64_t limit_usec = 60'000'000) {
    // One message and one run handle serve every round; created inside the loop, they would make
    // each call look like a new request.
    GObjectPtr<GDBusMessage> message = new_message();
    LocaleGenRunPtr run;
    for (;;) {
        // Fresh for each round, so the end of an earlier run cannot satisfy the wait for the next
        // one.
        bool ended = false;
        int r = locale_gen_process_locale(
            values, message.get(), run, limit_usec, [&ended] { ended = true; }, error);
        // Zero means nothing is left to generate and a negative value is the failure described in
        // error. A positive value means a run is under way. With one missing locale that the
        // generator builds, the first call returns positive and the second returns 0.
        if (r <= 0)
            return r;
        while (!ended)
            g_main_context_iteration(nullptr, TRUE);
    }
}

struct RewriteCase {
    const char* name;
    // Given without the charset; the line looked for and written is this name followed by "
    // UTF-8".
    const char* locale;
    std::optional<std::string> before;  // no file at all when unset
    // The whole file, compared byte for byte, so a lost or doubled newline fails the row.
    std::string after;
};

// Matching ignores letter case and the amount of blanks, but takes a single "#" and the complete
// entry: "## de_DE.UTF-8 UTF-8" and "# de_DE.UTF-8 UTF-8 x" stay comments. Lines ahead of the
// changed one lose their outer blanks while later ones keep them, so "  # en_US.UTF-8 UTF-8  " is
// trimmed and "  # it_IT.UTF-8 UTF-8  " is not. A last line without a newline gains one.
const RewriteCase rewrite_cases[] = {
    {"uncommented in place", "de_DE.UTF-8", "# en_US.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n# fr_FR.UTF-8 UTF-8\n",
     "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n# fr_FR.UTF-8 UTF-8\n"},
    {"letter case, no blank after #, run of blanks", "de_DE.UTF-8",
     "# en_US.UTF-8 UTF-8\n#de_de.utf-8   utf-8\n", "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n"},
    {"tabs count as blanks", "de_DE.UTF-8", "#\tde_DE.UTF-8\t \tUTF-8\t\n", "de_DE.UTF-8 UTF-8\n"},
    {"only the first commented line", "de_DE.UTF-8", "# de_DE.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n",
     "de_DE.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n"},
    {"entry spelled as the client did", "de_de.utf-8", "# de_DE.UTF-8 UTF-8\n", "de_de.utf-8 UTF-8\n"},
    {"modifier is part of the entry", "sr_RS.UTF-8@latin", "# sr_RS.UTF-8 UTF-8\n# sr_RS.UTF-8@latin UTF-8\n",
     "# sr_RS.UTF-8 UTF-8\nsr_RS.UTF-8@latin UTF-8\n"},
    {"appended when absent", "de_DE.UTF-8", "# en_US.UTF-8 UTF-8\nen_GB.UTF-8 UTF-8\n",
     "# en_US.UTF-8 UTF-8\nen_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n"},
    {"similar entries are no match", "de_DE.UTF-8",
     "# de_DE.UTF-8@euro UTF-8\n# de_DE.UTF-8 UTF-8 x\n# de_DE.UTF-8UTF-8\n## de_DE.UTF-8 UTF-8\n# de_DE "
     "ISO-8859-1\n",
     "# de_DE.UTF-8@euro UTF-8\n# de_DE.UTF-8 UTF-8 x\n# de_DE.UTF-8UTF-8\n## de_DE.UTF-8 UTF-8\n# de_DE "
     "ISO-8859-1\nde_DE.UTF-8 UTF-8\n"},
    {"appended after a last line without newline", "de_DE.UTF-8", "en_GB.UTF-8 UTF-8",
     "en_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n"},
    {"empty file", "de_DE.UTF-8", "", "de_DE.UTF-8 UTF-8\n"},
    {"blank lines stay one blank line each", "de_DE.UTF-8",
     "\n# en_US.UTF-8 UTF-8\n\n \t \n# de_DE.UTF-8 UTF-8\n",
     "\n# en_US.UTF-8 UTF-8\n\n\nde_DE.UTF-8 UTF-8\n"},
    {"blank lines kept when appending", "de_DE.UTF-8", "\n\nen_GB.UTF-8 UTF-8\n\n",
     "\n\nen_GB.UTF-8 UTF-8\n\nde_DE.UTF-8 UTF-8\n"},
    {"trimmed before the change, copied after it", "de_DE.UTF-8",
     "  # en_US.UTF-8 UTF-8  \n\ten_GB.UTF-8 UTF-8 \n  # de_DE.UTF-8 UTF-8\n  # it_IT.UTF-8 UTF-8  "
     "\n\t\nlast",
     "# en_US.UTF-8 UTF-8\nen_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n  # it_IT.UTF-8 UTF-8  \n\t\nlast\n"},
    {"missing file created", "de_DE.UTF-8", std::nullopt, "de_DE.UTF-8 UTF-8\n"},
};

}  // namespace

TEST(LocaleGen, RewritesLocaleGen) {
    for (const RewriteCase& t : rewrite_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // The row without a file writes nothing, so the directory has to be made here for the new
        // file to go into.
        make_dir(root, "etc");
        if (t.before)
            root.write(LOCALE_GEN, *t.before);
        EXPECT_EQ(locale_gen_enable_entry(t.locale), 0);
        EXPECT_EQ(root.read(LOCALE_GEN), t.after);
        // No temporary or backup file may remain next to the result.
        EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"locale.gen"});
    }
}

// An active entry counts whatever its letter case, blanks or missing final newline. Then not even
// the tidying that a rewrite does may happen, so the untrimmed lines must survive as they are.
TEST(LocaleGen, AlreadyActiveLeavesFileUntouched) {
    const char* files[] = {
        "de_DE.UTF-8 UTF-8\n",
        "# en_US.UTF-8 UTF-8\n  de_de.utf-8 \t UTF-8  \n#  fr_FR.UTF-8 UTF-8  \n",
        "en_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8",
    };
    for (const char* before : files) {
        SCOPED_TRACE(before);
        SandboxRoot root;
        std::string path = root.write(LOCALE_GEN, before);
        ino_t inode = inode_of(path);
        EXPECT_EQ(locale_gen_enable_entry("de_DE.UTF-8"), 0);
        EXPECT_EQ(root.read(LOCALE_GEN), before);
        // A new file renamed over the old one could hold the same bytes, but it would have another
        // inode.
        EXPECT_EQ(inode_of(path), inode);
        EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"locale.gen"});
    }
}

TEST(LocaleGen, CreatedFileIsWorldReadable) {
    SandboxRoot root;
    make_dir(root, "etc");
    // Under this umask a file created with 0644 would end up as 0600, so the mode has to be set in
    // a way the umask does not affect.
    mode_t old_umask = umask(077);
    int r = locale_gen_enable_entry("de_DE.UTF-8");
    // The umask belongs to the whole process, so it is restored before the ASSERT can leave the
    // test.
    umask(old_umask);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(mode_of(root.path(LOCALE_GEN)), 0644U);
}

// What counts is the part between "." and "@": it must be "UTF-8" in any letter case, or be absent
// altogether. "UTF8" without the hyphen is refused, as is anything extra on either side, such as
// "UTF-8.x" or "x.UTF-8".
TEST(LocaleGen, OnlyUtf8LocalesAreEnabled) {
    struct Utf8Case {
        const char* locale;
        int result;
    };
    const Utf8Case cases[] = {
        {"de_DE.UTF-8", 0},
        {"de_DE.utf-8", 0},
        {"sr_RS.UTF-8@latin", 0},
        {"de_DE.utf-8@euro", 0},
        {"de_DE", 0},
        {"de_DE@euro", 0},
        {"de_DE.UTF8", -ENOEXEC},
        {"ja_JP.EUC-JP", -ENOEXEC},
        {"de_DE.ISO-8859-15@euro", -ENOEXEC},
        {"de_DE.utf8@euro", -ENOEXEC},
        {"de_DE.UTF-8.x", -ENOEXEC},
        {"de_DE.x.UTF-8", -ENOEXEC},
    };
    for (const Utf8Case& t : cases) {
        SCOPED_TRACE(t.locale);
        SandboxRoot root;
        // An empty file has nothing to match, so the entry is appended and becomes the entire
        // content. SUPPORTED does not exist in these rows and therefore rules nothing out.
        if (t.result == 0)
            root.write(LOCALE_GEN, "");
        else {
            // Opening either file now would fail differently: the refusal must come first.
            make_dir(root, LOCALE_GEN);
            make_dir(root, SUPPORTED);
        }
        EXPECT_EQ(locale_gen_enable_entry(t.locale), t.result);
        if (t.result == 0) {
            // The name is written as it was passed and the charset is added even when the name has
            // none: "de_DE" gives "de_DE UTF-8".
            EXPECT_EQ(root.read(LOCALE_GEN), std::string{t.locale} + " UTF-8\n");
        }
    }
}

TEST(LocaleGen, SupportedList) {
    // Missing and Directory are different failures: the first is tolerated, the second is an error
    // that must reach the caller.
    enum class Kind { File, Missing, Directory };
    struct SupportedCase {
        const char* name;
        Kind kind;
        const char* supported;
        const char* locale;
        // 1 for listed, 0 for not listed, or a negative errno.
        int supported_result;
        // Follows from the result above: 0 turns into -EINVAL, -EOPNOTSUPP lets the entry through,
        // and another error such as -EISDIR is passed on unchanged.
        int enable_result;
    };
    const SupportedCase cases[] = {
        {"letter case ignored", Kind::File, "DE_de.utf-8 UTF-8\n", "de_DE.UTF-8", 1, 0},
        {"surrounding whitespace ignored", Kind::File, "en_US.UTF-8 UTF-8\n\t de_DE.UTF-8 UTF-8 \n",
         "de_DE.UTF-8", 1, 0},
        {"run of blanks", Kind::File, "de_DE.UTF-8 \t UTF-8\n", "de_DE.UTF-8", 1, 0},
        {"last line without newline", Kind::File, "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8", "de_DE.UTF-8", 1,
         0},
        {"not listed", Kind::File, "en_US.UTF-8 UTF-8\nde_DE.UTF-8@euro UTF-8\nde_DE ISO-8859-1\n",
         "de_DE.UTF-8", 0, -EINVAL},
        {"empty list", Kind::File, "", "de_DE.UTF-8", 0, -EINVAL},
        {"no underscore is never supported", Kind::File, "C.UTF-8 UTF-8\n", "C.UTF-8", 0, -EINVAL},
        {"no underscore decided before opening", Kind::Directory, nullptr, "C.UTF-8", 0, -EINVAL},
        {"missing list supports everything", Kind::Missing, nullptr, "de_DE.UTF-8", -EOPNOTSUPP, 0},
        {"unreadable list", Kind::Directory, nullptr, "de_DE.UTF-8", -EISDIR, -EISDIR},
    };
    for (const SupportedCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        if (t.kind == Kind::File)
            root.write(SUPPORTED, t.supported);
        else if (t.kind == Kind::Directory)
            make_dir(root, SUPPORTED);
        // Holds no line for the tested locales, so an accepted entry shows up as one appended
        // line.
        const char* before = "# en_US.UTF-8 UTF-8\n";
        root.write(LOCALE_GEN, before);

        // The lookup takes the full line with its charset, whereas locale_gen_enable_entry() takes
        // the bare locale name and adds the charset itself.
        std::string entry = std::string{t.locale} + " UTF-8";
        EXPECT_EQ(locale_gen_locale_supported(entry), t.supported_result);
        EXPECT_EQ(locale_gen_enable_entry(t.locale), t.enable_result);
        // A refusal must leave the file exactly as it was, not merely without the new entry.
        EXPECT_EQ(root.read(LOCALE_GEN), t.enable_result == 0 ? before + entry + "\n" : before);
        EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"locale.gen"});
    }
}

TEST(LocaleGen, CheckAvailable) {
    struct AvailableCase {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*setup)(const SandboxRoot&);
        bool available;
        // With nullptr stderr must stay empty: a generator or list that simply does not exist is
        // an ordinary "no", while other errors are worth a warning.
        const char* log;  // expected warning, or none at all
    };
    const AvailableCase cases[] = {
        {"generator and list present",
         [](const SandboxRoot& r) {
             write_generator(r, "");
             r.write(LOCALE_GEN, "");
         },
         true, nullptr},
        {"no generator", [](const SandboxRoot& r) { r.write(LOCALE_GEN, ""); }, false, nullptr},
        {"no /etc/locale.gen", [](const SandboxRoot& r) { write_generator(r, ""); }, false, nullptr},
        {"generator not executable",
         [](const SandboxRoot& r) {
             // With no execute bit at all the check is denied even to root, so the row gives the
             // same result for any user.
             write_generator(r, "", 0644);
             r.write(LOCALE_GEN, "");
         },
         false,
         "Unable to determine whether " LOCALE_GEN_PATH " exists and is executable, assuming it is not: "
         "Permission denied"},
        {"generator directory unusable, second test not made",
         [](const SandboxRoot& r) {
             // A plain file takes the place of the generator's directory, so looking up the path
             // fails with ENOTDIR rather than ENOENT.
             r.write(std::filesystem::path{GENERATOR}.parent_path().string(), "");
             // This would make the test for the list fail as well, and a second warning would then
             // show that it was made after the first had already failed.
             r.write("etc", "");
         },
         false,
         "Unable to determine whether " LOCALE_GEN_PATH " exists and is executable, assuming it is not: "
         "Not a directory"},
        {"list directory unusable",
         [](const SandboxRoot& r) {
             // The generator has to pass its test, or the one for the list would never be reached.
             write_generator(r, "");
             r.write("etc", "");
         },
         false, "Unable to determine whether /etc/locale.gen exists, assuming it does not: Not a directory"},
    };
    for (const AvailableCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        t.setup(root);
        // Started after the setup, so the captured text comes from the call under test.
        StderrCapture capture;
        bool available = locale_gen_check_available();
        std::string log = capture.finish();
        EXPECT_EQ(available, t.available);
        if (t.log) {
            EXPECT_NE(log.find(t.log), std::string::npos) << log;
            // The first and the last occurrence are the same position only if there is exactly
            // one.
            EXPECT_EQ(log.find("Unable to"), log.rfind("Unable to")) << "one warning only: " << log;
        } else
            EXPECT_EQ(log, "");
    }
}

TEST(LocaleGen, GeneratorRunsInACleanProcess) {
    SandboxRoot root;
    // "exec >" moves stdout for good, where a redirection of one command would leave the shell
    // holding a saved copy of the old stdout during the listing. The signal state is read with
    // builtins only: while the shell forks a reader it blocks every signal for a moment.
    std::string body = R"(exec > '@/record.fds'
ls -l /proc/$$/fd
exec > '@/record.sig'
while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) printf '%s\n' "$l";; esac; done < /proc/$$/status
exec > '@/record.argv'
printf '%s\n' "$0"
for a; do printf '%s\n' "$a"; done
exec > '@/record.env'
tr '\0' '\n' < /proc/$$/environ
)";
    // The script reads /proc/$$ throughout, so it reports on the shell that was started and not on
    // the ls or tr it forks. environ there shows the environment as it was at exec, before the
    // shell could change it.
    write_generator(root, body);
    // Inheritable on purpose: the fork must close it.
    UniqueFd leak{open(root.write("leak", "").c_str(), O_RDONLY)};
    ASSERT_TRUE(leak);

    // Lives outside the block so that the altered environment, signals and stdin are all put back
    // before the first check.
    int r;
    {
        // What the daemon runs with (VELKOR_ROOT comes from the sandbox); none of it is the generator's.
        ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"};
        ScopedEnv notify{"NOTIFY_SOCKET", "/nonexistent"};
        ScopedEnv watchdog{"WATCHDOG_USEC", "180000000"};
        ScopedEnv locpath{"LOCPATH", root.dir().c_str()};
        // The root directory comes first here, so an inherited PATH would differ from the fixed
        // one expected in record.env.
        ScopedEnv path{"PATH", (root.dir() + ":/usr/bin:/bin").c_str()};
        ScopedEnv lang{"LANG", "de_DE.UTF-8"};
        StderrCapture capture;  // fd 2 becomes a temporary file too; the child may keep that
        DaemonSignals daemon;
        // Stdin is a regular file during the run, so finding /dev/null as descriptor 0 proves that
        // it was replaced and not inherited.
        StdinFromFile input{root.write("input", "")};
        r = run_generator();
    }
    // The record files are complete only after a run that succeeded, so nothing below is worth
    // comparing otherwise.
    ASSERT_GE(r, 0);

    const std::string script = root.path(GENERATOR);
    EXPECT_EQ(root.read("runs"), "run\n");
    // The build's own arguments (Debian's generator needs --keep-existing), and nothing else.
    std::string argv = script + "\n";
    // The added "" keeps the list from being empty when the build sets no arguments. It either
    // joins the last literal or stands as an element of its own, which the test below skips.
    for (const char* arg : {LOCALE_GEN_ARGS ""})
        if (*arg)
            argv += std::string{arg} + "\n";
    EXPECT_EQ(root.read("record.argv"), argv);
    // One bit per signal in hexadecimal: all zeros means that none is blocked and none is ignored.
    EXPECT_EQ(root.read("record.sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(root.read("record.env"),
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n");

    // "lr-x------ 1 root root 64 Jan 1 00:00 0 -> /dev/null"; the shell holds its script open itself.
    std::istringstream fds{root.read("record.fds")};
    std::set<int> open_fds;
    std::string stdin_target;
    for (std::string line; std::getline(fds, line);) {
        size_t arrow = line.find(" -> ");
        // The "total" line that ls prints first has no arrow.
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 4);
        // Takes the word just before the arrow. In "00:00 0 -> /dev/null" the last blank ahead of
        // " -> " is the one after the time, which leaves "0 -> /dev/null", and stoi stops after
        // the 0.
        int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        if (fd == 0)
            stdin_target = target;
        // Leaves out the descriptor through which the shell reads its own script, whose number
        // depends on the shell.
        if (target != script)
            open_fds.insert(fd);
    }
    // The leaked descriptor would appear here as an additional number.
    EXPECT_EQ(open_fds, (std::set<int>{0, 1, 2})) << root.read("record.fds");
    EXPECT_EQ(stdin_target, "/dev/null");
}

// A nonzero exit status, death by a signal and a program that cannot be started all end in the
// same -EPROTO, whether it comes from the start itself or through the callback.
TEST(LocaleGen, GeneratorFailureIsAFailure) {
    struct FailCase {
        const char* name;
        const char* body;
        mode_t mode;
    };
    const FailCase cases[] = {
        {"exit status 3", "exit 3\n", 0755},
        {"killed", "kill -KILL $$\n", 0755},
        {"cannot be executed", "", 0644},
        {"missing", nullptr, 0},
    };
    for (const FailCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // A null body leaves the generator out entirely, unlike the empty one, which is written
        // without execute permission.
        if (t.body)
            write_generator(root, t.body, t.mode);
        StderrCapture capture;
        EXPECT_EQ(run_generator(), -EPROTO);
    }
}

TEST(LocaleGen, ProcessLocaleRefusals) {
    struct RefusalCase {
        const char* name;
        LocaleValues values;
        const char* generator;
        std::optional<std::string> supported;  // no list when unset
        // Puts a directory in the place of etc/locale.gen, so that reading it gives EISDIR.
        bool locale_gen_unreadable;
        const char* error_name;
        const char* message;
        const char* log;
        // Null where there is no file content to compare.
        const char* locale_gen_after;
        // What root.read() returns for the counter file: "<missing>" means the generator was never
        // started.
        const char* runs;
    };
    const char* before = "# en_US.UTF-8 UTF-8\n";
    // These strings must outlive the table, which keeps pointers into them.
    const std::string eisdir = bus_error_name_from_errno(EISDIR);
    const std::string eproto = bus_error_name_from_errno(EPROTO);
    // Each row fixes how far a request gets before it fails. In the last one LANG is enabled and
    // its data copied into place, so the next call moves on to LC_TIME and refuses EUC-JP. The
    // entry and the single run for LANG remain; nothing is rolled back.
    const RefusalCase cases[] = {
        {"not UTF-8", values_of({{VARIABLE_LANG, "ja_JP.EUC-JP"}}), "", std::nullopt, false,
         BUS_ERROR_INVALID_ARGS,
         "Specified locale is not installed and non-UTF-8 locale will not be auto-generated: ja_JP.EUC-JP",
         "Refused to enable locale for generation: Exec format error", before, "<missing>"},
        {"not in SUPPORTED", values_of({{VARIABLE_LC_TIME, "xx_XX.UTF-8"}}), "", "de_DE.UTF-8 UTF-8\n", false,
         BUS_ERROR_INVALID_ARGS, "Can not enable locale generation for invalid locale: xx_XX.UTF-8",
         "Failed to enable invalid locale xx_XX.UTF-8 for generation.", before, "<missing>"},
        {"no underscore", values_of({{VARIABLE_LANG, "xx.UTF-8"}}), "", std::nullopt, false,
         BUS_ERROR_INVALID_ARGS, "Can not enable locale generation for invalid locale: xx.UTF-8",
         "Failed to enable invalid locale xx.UTF-8 for generation.", before, "<missing>"},
        {"/etc/locale.gen unreadable", values_of({{VARIABLE_LANG, "xx_XX.UTF-8"}}), "", std::nullopt, true,
         eisdir.c_str(), "Failed to enable locale generation: Is a directory",
         "Failed to enable locale for generation: Is a directory", nullptr, "<missing>"},
        {"generator fails", values_of({{VARIABLE_LANG, "xx_XX.UTF-8"}}), "exit 3\n", std::nullopt, false,
         eproto.c_str(), "Failed to generate locale: Protocol error",
         "Failed to generate locale: Protocol error", "# en_US.UTF-8 UTF-8\nxx_XX.UTF-8 UTF-8\n", "run\n"},
        {"generator builds nothing", values_of({{VARIABLE_LANG, "xx_XX.UTF-8"}}), "exit 0\n", std::nullopt,
         false, BUS_ERROR_FAILED,
         "Failed to generate locale: xx_XX.UTF-8 is not installed after " LOCALE_GEN_PATH " ran.",
         "Failed to generate locale: xx_XX.UTF-8 is not installed after " LOCALE_GEN_PATH " ran.",
         "# en_US.UTF-8 UTF-8\nxx_XX.UTF-8 UTF-8\n", "run\n"},
        {"first failure ends, earlier work stays",
         values_of({{VARIABLE_LANG, "xx_XX.UTF-8"}, {VARIABLE_LC_TIME, "ja_JP.EUC-JP"}}),
         "exec cp -r /usr/lib/locale/C.utf8 '@/locales/xx_XX.utf8'\n", std::nullopt, false,
         BUS_ERROR_INVALID_ARGS,
         "Specified locale is not installed and non-UTF-8 locale will not be auto-generated: ja_JP.EUC-JP",
         "Refused to enable locale for generation: Exec format error",
         "# en_US.UTF-8 UTF-8\nxx_XX.UTF-8 UTF-8\n", "run\n"},
    };
    for (const RefusalCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // Where a generator that works puts the locale it builds.
        make_dir(root, "locales");
        // Points the locale lookup at the sandbox's empty directory, where a locale appears once a
        // generator script has copied it there.
        ScopedEnv locpath{"LOCPATH", root.path("locales").c_str()};
        write_generator(root, t.generator);
        if (t.supported)
            root.write(SUPPORTED, *t.supported);
        if (t.locale_gen_unreadable)
            make_dir(root, LOCALE_GEN);
        else
            root.write(LOCALE_GEN, before);

        BusError error;
        StderrCapture capture;
        int r = process_locale(t.values, error);
        std::string log = capture.finish();
        EXPECT_LT(r, 0);
        EXPECT_EQ(error.name, t.error_name);
        EXPECT_EQ(error.message, t.message);
        // A substring search, since other messages may be logged along the way.
        EXPECT_NE(log.find(t.log), std::string::npos) << log;
        if (t.locale_gen_after) {
            EXPECT_EQ(root.read(LOCALE_GEN), t.locale_gen_after);
        }
        EXPECT_EQ(root.read("runs"), t.runs);
    }
}

// C, C.UTF-8 and POSIX count as installed, an empty value asks for nothing, and LANGUAGE is a list
// of message catalogs and not a locale. The generator fails if run, and both files are
// directories, so attempting any step for one of these values shows up as an error.
TEST(LocaleGen, ProcessLocaleSkipsWhatNeedsNoGeneration) {
    SandboxRoot root;
    // Anything touched here would fail the call.
    write_generator(root, "exit 3\n");
    make_dir(root, LOCALE_GEN);
    make_dir(root, SUPPORTED);

    LocaleValues values = values_of({{VARIABLE_LANG, "C"},
                                     {VARIABLE_LANGUAGE, "xx_XX.UTF-8"},
                                     {VARIABLE_LC_CTYPE, "C.UTF-8"},
                                     {VARIABLE_LC_NUMERIC, "POSIX"},
                                     {VARIABLE_LC_TIME, ""}});
    BusError error;
    EXPECT_EQ(process_locale(values, error), 0);
    EXPECT_FALSE(error.is_set());
    EXPECT_EQ(root.read("runs"), "<missing>");
}

TEST(LocaleGen, GeneratedLocaleIsInstalled) {
    // A copy of C.UTF-8's compiled data stands in for a generated de_DE.UTF-8.
    if (access("/usr/lib/locale/C.utf8/LC_CTYPE", R_OK) < 0)
        GTEST_SKIP() << "needs the C.UTF-8 locale data in /usr/lib/locale/C.utf8";
    SandboxRoot root;
    make_dir(root, "locales");
    ScopedEnv locpath{"LOCPATH", root.path("locales").c_str()};
    // Checked with LOCPATH already set, because a copy in the system's own directory would still
    // be found and no run would be needed. An error skips the test too.
    if (locale_is_installed("de_DE.UTF-8") != 0)
        GTEST_SKIP() << "de_DE.UTF-8 is already installed";

    // The directory is named with "utf8" because glibc normalizes the codeset that way when it
    // looks for "de_DE.UTF-8".
    write_generator(root, "exec cp -r /usr/lib/locale/C.utf8 '@/locales/de_DE.utf8'\n");
    root.write(LOCALE_GEN, "# en_US.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n");
    root.write(SUPPORTED, "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");

    BusError error;
    // Two variables ask for the same locale: the run made for the first must satisfy the second,
    // hence the single "run" line expected below.
    LocaleValues values = values_of({{VARIABLE_LANG, "de_DE.UTF-8"}, {VARIABLE_LC_TIME, "de_DE.UTF-8"}});
    ASSERT_EQ(process_locale(values, error), 0) << error.message;
    EXPECT_EQ(root.read("runs"), "run\n");
    EXPECT_EQ(root.read(LOCALE_GEN), "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");

    // Under the same LOCPATH that saw it missing before: nothing of that answer is remembered.
    EXPECT_GT(locale_is_installed("de_DE.UTF-8"), 0);
    // The other spelling of the codeset leads to the same directory.
    EXPECT_GT(locale_is_installed("de_DE.utf8"), 0);
}

TEST(LocaleGen, GeneratorPastItsLimitFails) {
    SandboxRoot root;
    make_dir(root, "locales");
    ScopedEnv locpath{"LOCPATH", root.path("locales").c_str()};
    // With exec, sleep takes over the shell's process, so terminating the child ends the sleep
    // itself and leaves no process behind.
    write_generator(root, "exec sleep 600\n");
    root.write(LOCALE_GEN, "");

    BusError error;
    StderrCapture capture;
    // 200'000 microseconds are the 0.2 s named in the log line, far below the 600 s the script
    // would take.
    int r = process_locale(values_of({{VARIABLE_LANG, "xx_XX.UTF-8"}}), error, 200'000);
    std::string log = capture.finish();
    // A generator stopped for its limit is reported as -ETIME, distinct from the -EPROTO of one
    // killed by something else.
    EXPECT_EQ(r, -ETIME);
    EXPECT_EQ(error.name, bus_error_name_from_errno(ETIME));
    EXPECT_EQ(error.message, "Failed to generate locale: Timer expired");
    EXPECT_NE(log.find("(vk-localegen) ran longer than 0.2 s, terminating it.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to generate locale: Timer expired\n"), std::string::npos) << log;
}
