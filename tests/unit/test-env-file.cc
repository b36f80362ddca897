// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "env-file.h"
#include "fileio.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Stands in the results for a variable the shell has not set, which keeps it apart from one set to
// the empty string.
constexpr const char* UNSET = "<unset>";

struct ShResult {
    // Stays -1 when the shell could not be started.
    int status = -1;
    std::vector<std::string> values;  // one per requested name, UNSET when the shell left it unset
    std::string err;
};

// Gives the exit status of the shell, or 128 when it did not exit normally. It also serves as the
// deleter of the pipe in sh_source(), which closes the pipe if a test leaves early.
int pclose_status(FILE* f) {
    int status = pclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// What `. file` gives in dash, in a clean environment where $X is "expanded" and ~ is /velkor-home.
// The shell runs in the sandbox, so anything the file would create stays there.
ShResult sh_source(const SandboxRoot& root, const std::string& file, const std::vector<std::string>& names) {
    // The path goes between single quotes in the command below, and a quote inside it would end
    // them.
    EXPECT_EQ(file.find('\''), std::string::npos);
    // The status of the sourced file is saved at once, because the printf that follows would
    // overwrite $?.
    std::string script = ". \"$1\"; s=$?";
    // printf repeats its format for each argument, so each value ends in a NUL and may itself hold
    // newlines, even at its end. With no arguments it would still print one NUL, which would read
    // as one empty value, so it is left out when no names are given.
    if (!names.empty())
        script += "; printf \"%s\\0\"";
    // The "-" without a colon puts in the marker only for an unset variable: after "A=" the
    // expansion of A is the empty string, not "<unset>".
    for (const std::string& name : names)
        script += " \"${" + name + "-" + UNSET + "}\"";
    script += "; exit $s";
    std::string err_path = root.path("sh.err");
    // The single quotes keep the shell that popen() starts from expanding the script itself. The
    // inner shell gets "sh" as $0 and the file as $1, and env -i leaves it only the variables
    // named here.
    std::string command = "cd '" + root.dir() +
                          "' && env -i HOME=/velkor-home X=expanded PATH=/usr/bin:/bin " + "/bin/sh -c '" +
                          script + "' sh '" + file + "' 2>'" + err_path + "'";

    ShResult result;
    std::unique_ptr<FILE, Deleter<pclose_status>> p{popen(command.c_str(), "re")};
    if (!p) {
        ADD_FAILURE() << "popen failed";
        return result;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0)
        out.append(buf, n);
    // release() gives up the pipe before it is closed here, otherwise the deleter would close it a
    // second time.
    result.status = pclose_status(p.release());
    // Each value is ended by a NUL rather than separated by one: "C\0after\0" gives "C" and
    // "after", with no empty value at the end.
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\0', start);
        if (end == std::string::npos)
            end = out.size();
        result.values.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    result.err = root.read("sh.err");
    unlink(err_path.c_str());
    return result;
}

// Values holding a backslash, a double quote, "$" or a backtick have to be refused, the others
// have to come back byte for byte. The last literal is split because "\x9f" followed directly by
// "e" would be read as one longer hex escape.
const std::string round_trip_values[] = {
    "de_DE.UTF-8",
    "/usr/share/x:a,b@c%d+e=f-g",
    "",
    "a b  c",
    " leading and trailing ",
    "tab\there",
    "it's",
    "say \"hi\"",
    "$HOME",
    "${X}$(id)$",
    "`id`",
    "a\\b\\",
    "\\n\\\"",
    "line1\nline2",
    "ends with newline\n",
    "\n",
    "#",
    "# not a comment",
    "a #b",
    "~",
    "a:~",
    "*?[a]",
    ";|&<>(){}!",
    "\r",
    "'\"\\$`",
    "=",
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe6\x97\xa5\xe6\x9c\xac",
};

// Either the shell and our reader both read the value back as written, or the writer refuses it
// (nothing written): a value that would need an escape is never written.
TEST(EnvFile, RoundTripThroughShellAndReader) {
    for (const std::string& value : round_trip_values) {
        // PrintToString shows newlines and other control characters as escapes, so the trace stays
        // on one line.
        SCOPED_TRACE(testing::PrintToString(value));
        SandboxRoot root;
        // Writing this file creates etc, which update_env_file() does not do by itself.
        root.write("etc/.keep", "");
        std::string path = root.path("etc/locale.conf");
        // These four characters keep a special meaning inside double quotes, so quoting alone
        // cannot carry them. A single quote, "#" or "~" can stand there as it is.
        bool needs_escape = value.find_first_of("\\\"$`") != std::string::npos;
        // A second variable after the value shows where the value's line really ends.
        int r = update_env_file(path, {{"V", value}, {"W", "after"}});
        if (needs_escape) {
            EXPECT_EQ(r, -EINVAL);
            EXPECT_FALSE(root.exists("etc/locale.conf"));
            continue;
        }
        ASSERT_EQ(r, FILE_WRITTEN);
        // A failure below also shows the file as it was written.
        SCOPED_TRACE(root.read("etc/locale.conf"));

        ShResult sh = sh_source(root, path, {"V", "W"});
        EXPECT_EQ(sh.status, 0);
        EXPECT_EQ(sh.err, "");
        EXPECT_EQ(sh.values, (std::vector<std::string>{value, "after"}));

        std::optional<std::string> v, w;
        ASSERT_EQ(parse_env_file_sentinel(path, {{"V", &v}, {"W", &w}}), 0);
        EXPECT_EQ(v, value);
        EXPECT_EQ(w, "after");
    }
}

TEST(EnvFile, WritesANewFileExactly) {
    SandboxRoot root;
    root.write("etc/.keep", "");
    std::string path = root.path("etc/locale.conf");
    // Under this umask a plainly created file would lose the read bits for group and others (0644
    // would become 0600). The mode check below shows that the writer sets 0644 whatever the umask
    // is.
    mode_t old_umask = umask(077);
    int r = update_env_file(
        path, {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_TIME", "en_GB.UTF-8"}});
    // The umask belongs to the whole process. It is restored before the first ASSERT, which could
    // return from the test.
    umask(old_umask);
    ASSERT_EQ(r, FILE_WRITTEN);

    // LANGUAGE has no value and so gets no line, not even an empty one.
    EXPECT_EQ(root.read("etc/locale.conf"), "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    // Only the two expected names are left in the directory, so no temporary file stays behind.
    EXPECT_EQ(list_dir(root.path("etc")), (std::vector<std::string>{".keep", "locale.conf"}));
}

// The quoting has three outcomes: the value as it is, the value in double quotes, or nullopt when
// it would need an escape or is not valid UTF-8.
TEST(EnvFile, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(env_file_quote("de_DE.UTF-8"), "de_DE.UTF-8");
    EXPECT_EQ(env_file_quote("de,us"), "de,us");
    // An empty value is written as a pair of quotes, although a bare "A=" reads the same in the
    // reader and in the shell.
    EXPECT_EQ(env_file_quote(""), "\"\"");
    EXPECT_EQ(env_file_quote("a b"), "\"a b\"");
    EXPECT_EQ(env_file_quote("it's"), "\"it's\"");
    for (const char* needs_escape : {"a\"b", "a\\b", "x$(id)", "`id`"})
        EXPECT_EQ(env_file_quote(needs_escape), std::nullopt) << needs_escape;
    EXPECT_EQ(env_file_quote("\xff"), std::nullopt);
}

// The writer does not create missing directories, and the failed attempt leaves nothing in the
// sandbox.
TEST(EnvFile, WriteIntoMissingDirectoryFails) {
    SandboxRoot root;
    EXPECT_EQ(update_env_file(root.path("etc/locale.conf"), {{"LANG", "C"}}), -ENOENT);
    EXPECT_TRUE(list_dir(root.dir()).empty());
}

struct EnvCase {
    const char* name;
    std::string text;
    // NAME=value items with the quoting resolved, in the order in which each name first appears in
    // the text.
    std::vector<std::string> want;
};

// Each row is checked against both the reader and the shell, so a wrong expectation fails as well.
// Outside quotes a backslash makes the next character literal; inside double quotes it does so
// only for a few, so "a\nb\\c" keeps its first backslash and reads as "a\nb\c". A backslash before
// a newline joins the lines: "ab" and "cd" give "abcd".
const EnvCase env_cases[] = {
    {"plain", "LANG=C\n", {"LANG=C"}},
    {"no final newline", "LANG=C", {"LANG=C"}},
    {"double quotes", "LANG=\"de_DE.UTF-8\"\n", {"LANG=de_DE.UTF-8"}},
    {"single quotes keep $ and backslash", "A='a$b\\c`d'\n", {"A=a$b\\c`d"}},
    {"comments, blank lines and export",
     "# x\n  # indented\n\n\t\nexport LANG=C\nexport\tB=d\n",
     {"LANG=C", "B=d"}},
    {"variable called export", "export=1\n", {"export=1"}},
    {"last one wins, first position kept", "A=1\nB=2\nA=3\n", {"A=3", "B=2"}},
    {"trailing comment", "A=b # c d\nB=e\t#f\nC=g  \n", {"A=b", "B=e", "C=g"}},
    {"hash inside a word", "A=b#c\nB=#d\n", {"A=b#c", "B=#d"}},
    {"unquoted escapes", "A=a\\ b\\\"c\\$d\\`e\\\\f\\'g\n", {"A=a b\"c$d`e\\f'g"}},
    {"other backslashes stay in double quotes", "A=\"a\\nb\\\\c\\$d\\'e\"\n", {"A=a\\nb\\c$d\\'e"}},
    {"quotes mixed in one word", "A=a\"b c\"'d e'f\n", {"A=ab cd ef"}},
    {"newline in double quotes", "A=\"l1\nl2\"\nB=x\n", {"A=l1\nl2", "B=x"}},
    {"newline in single quotes", "A='l1\nl2'\n", {"A=l1\nl2"}},
    {"line continuation", "A=ab\\\ncd\nB=\"ef\\\ngh\"\nC=x \\\n # c\n", {"A=abcd", "B=efgh", "C=x"}},
    {"empty values", "A=\nB=\"\"\nC=''\n", {"A=", "B=", "C="}},
    {"leading blanks", "   A=b\n", {"A=b"}},
    {"UTF-8",
     "A=Gr\xc3\xbc\xc3\x9f"
     "e\n",
     {"A=Gr\xc3\xbc\xc3\x9f"
      "e"}},
    {"tilde where it does not expand",
     "A=a~b\nB=\"~\"\nC=a\":\"~\nD=\\~\n",
     {"A=a~b", "B=~", "C=a:~", "D=~"}},
    {"no globbing in assignments", "A=*?[x]\n", {"A=*?[x]"}},
    {"braces and bang", "A={x}!\n", {"A={x}!"}},
    {"carriage return in quotes", "A=\"b\r\"\n# c\r\n", {"A=b\r"}},
    {"one huge value", "A=" + std::string(1U << 20, 'x') + "\n", {"A=" + std::string(1U << 20, 'x')}},
    {"only comments", "# LANG=C\n", {}},
    {"empty file", "", {}},
};

TEST(EnvFile, LoadsWhatTheShellSees) {
    for (const EnvCase& t : env_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string path = root.write("etc/locale.conf", t.text);
        // The old entry must be gone after the load: a successful load replaces the list instead
        // of adding to it, even when the file is empty.
        std::vector<std::string> got{"untouched"};
        ASSERT_EQ(load_env_file(path, got), 0);
        EXPECT_EQ(got, t.want);

        // The expected items are split into the names to ask the shell for and the values it
        // should give, in the same order. "LANG=C" gives "LANG" and "C". A row that expects
        // nothing asks for no names and gets no values.
        std::vector<std::string> names, values;
        for (const std::string& a : t.want) {
            names.push_back(a.substr(0, a.find('=')));
            values.push_back(a.substr(a.find('=') + 1));
        }
        ShResult sh = sh_source(root, path, names);
        EXPECT_EQ(sh.status, 0);
        EXPECT_EQ(sh.err, "");
        EXPECT_EQ(sh.values, values);
    }
}

// What dash does with a line the reader skips.
enum class Sh {
    Fails,    // error message or non-zero status
    Differs,  // reads a value no plain assignment would give
    Accepts,  // valid shell, but more than one plain assignment per line or shells disagree
};

// These are the reader's own words, matched as part of the whole warning below.
constexpr const char* NOT_PLAIN = "not a plain assignment";
constexpr const char* NOT_TEXT = "value is not valid UTF-8 or holds a NUL byte";

struct RejectCase {
    const char* name;
    std::string text;
    Sh sh;
    const char* sh_value;  // value of A for Sh::Differs
    // Rows whose statement is well formed but whose value cannot be stored name the other reason.
    const char* reason = NOT_PLAIN;
};

// In "A= b" and "LANG=x y" the last word is run as a command, which the shell does not find. A
// pipe or "&" runs the assignment in a subshell, so A stays unset in the shell that is asked. The
// row with the NUL byte gives its length of 6, because the literal would otherwise end at the NUL,
// and dash drops that byte and reads "bc".
const RejectCase reject_cases[] = {
    {"not an assignment", "LANG\n", Sh::Fails, nullptr},
    {"name starts with a digit", "1A=b\n", Sh::Fails, nullptr},
    {"dash in name", "A-B=c\n", Sh::Fails, nullptr},
    {"quoted name", "\"A\"=b\n", Sh::Fails, nullptr},
    {"blank before =", "A =b\n", Sh::Fails, nullptr},
    {"second word is a command", "LANG=de_DE.UTF-8 en_US.UTF-8\n", Sh::Fails, nullptr},
    {"blank after =", "A= b\n", Sh::Fails, nullptr},
    {"word after closing quote", "A=\"b\" c\n", Sh::Fails, nullptr},
    {"unterminated double quote", "A=\"abc\n", Sh::Fails, nullptr},
    {"unterminated single quote", "A='abc\n", Sh::Fails, nullptr},
    {"parenthesis", "A=(b)\n", Sh::Fails, nullptr},
    {"parameter", "A=$X\n", Sh::Differs, "expanded"},
    {"braced parameter", "A=${X}b\n", Sh::Differs, "expandedb"},
    {"parameter in double quotes", "A=\"a$X\"\n", Sh::Differs, "aexpanded"},
    {"command substitution", "A=$(echo run)\n", Sh::Differs, "run"},
    {"backticks", "A=`echo run`\n", Sh::Differs, "run"},
    {"backticks in double quotes", "A=\"`echo run`\"\n", Sh::Differs, "run"},
    {"tilde at start", "A=~/x\n", Sh::Differs, "/velkor-home/x"},
    {"tilde after colon", "A=/a:~\n", Sh::Differs, "/a:/velkor-home"},
    {"tilde after line continuation", "A=\\\n~\n", Sh::Differs, "/velkor-home"},
    {"pipe", "A=b|cat\n", Sh::Differs, UNSET},
    {"background", "A=b&\n", Sh::Differs, UNSET},
    {"lone carriage return", "A=b\rc\n", Sh::Differs, "b\rc"},
    {"NUL byte", std::string{"A=b\0c\n", 6}, Sh::Differs, "bc", NOT_TEXT},
    {"invalid UTF-8", "A=\xff\n", Sh::Differs, "\xff", NOT_TEXT},
    {"truncated UTF-8 in quotes", "A=\"de\xc3\"\n", Sh::Differs, "de\xc3", NOT_TEXT},
    {"lone dollar", "A=x$\n", Sh::Accepts, nullptr},
    {"semicolon", "A=b;C=c\n", Sh::Accepts, nullptr},
    {"two assignments on a line", "A=1 C=2\n", Sh::Accepts, nullptr},
    {"export without value", "export A\n", Sh::Accepts, nullptr},
    {"unset", "unset A\n", Sh::Accepts, nullptr},
    {"backslash at end of file", "A=b\\", Sh::Accepts, nullptr},
};

// Each bad line is skipped on its own: what comes before it is still read, and what the shell
// would have made of it is never stored.
TEST(EnvFile, SkipsWhatTheShellReadsDifferently) {
    for (const RejectCase& t : reject_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string path = root.write("etc/locale.conf", "B=before\n" + t.text);

        // The preset value shows that a skipped assignment leaves the field alone instead of
        // clearing it.
        std::optional<std::string> a = "kept", b;
        std::vector<std::string> all;
        StderrCapture capture;
        EXPECT_EQ(parse_env_file_sentinel(path, {{"A", &a}, {"B", &b}}), 0);
        EXPECT_EQ(load_env_file(path, all), 0);
        std::string warning = path + ":2: " + t.reason + ", ignoring line.\n";
        // Both readers go through the file and each warns once, so the same line is expected
        // twice.
        EXPECT_EQ(capture.finish(), warning + warning);
        EXPECT_EQ(a, "kept");
        EXPECT_EQ(b, "before");
        EXPECT_EQ(all, std::vector<std::string>{"B=before"});

        // The shell gets the bad statement in a file of its own, so its status and messages come
        // from that statement alone.
        std::string bad = root.write("etc/bad.conf", t.text);
        ShResult sh = sh_source(root, bad, {"A"});
        switch (t.sh) {
            case Sh::Fails:
                // Either sign is enough, as a shell can print an error and still end with status 0
                // when a later command succeeds.
                EXPECT_TRUE(sh.status != 0 || !sh.err.empty()) << "the shell read it without complaint";
                break;
            case Sh::Differs:
                EXPECT_EQ(sh.status, 0) << sh.err;
                // A string is built from sh_value here, so a Differs row must not leave it null.
                EXPECT_EQ(sh.values, std::vector<std::string>{t.sh_value});
                break;
            // No value is compared: these rows leave sh_value null and only show that the shell
            // takes the line without complaint.
            case Sh::Accepts:
                EXPECT_EQ(sh.status, 0) << sh.err;
                EXPECT_EQ(sh.err, "");
                break;
        }
    }
}

// A skipped statement ends where the shell would end it, so text inside its quotes is never read
// as assignments; a quote that never closes costs only its own line. Files written on other
// systems (a byte-order mark, "\r\n" line ends) read without a warning.
TEST(EnvFile, SkipsStatementsAndReadsDosFiles) {
    struct SkipCase {
        const char* name;
        std::string text;
        std::vector<std::string> want;
        std::vector<unsigned> skipped_lines;
    };
    const SkipCase cases[] = {
        {"quoted newline after an expansion", "A=\"$X\nB=inside\n\"\nC=after\n", {"C=after"}, {1}},
        {"single quotes over lines", "A=$X'\nB=inside'\nC=after\n", {"C=after"}, {1}},
        {"escaped quote does not open", "A=$X\\'\nC=after\n", {"C=after"}, {1}},
        {"quote in a trailing comment", "A=$X # it's\nC=after\n", {"C=after"}, {1}},
        {"unterminated quote", "A=\"$X\nC=after\n", {"C=after"}, {1}},
        {"bad lines between good ones", "A=1\nfoo bar\nB=2\nunset A\nC=3\n", {"A=1", "B=2", "C=3"}, {2, 4}},
        {"CRLF",
         "LANG=de_DE.UTF-8\r\nLC_MESSAGES=fr_FR.UTF-8\r\n",
         {"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"},
         {}},
        {"CRLF with quotes, comments and blank lines",
         "# c\r\n\r\nA=\"x y\"\r\nB=z # c\r\nC=w",
         {"A=x y", "B=z", "C=w"},
         {}},
        {"CR at end of file", "A=b\r", {"A=b"}, {}},
        {"CR inside quotes stays", "A=\"b\r\"\r\n", {"A=b\r"}, {}},
        {"byte-order mark", "\xef\xbb\xbfLANG=C\nB=d\n", {"LANG=C", "B=d"}, {}},
        {"byte-order mark and CRLF", "\xef\xbb\xbf# c\r\nLANG=C\r\nfoo\r\n", {"LANG=C"}, {3}},
    };
    for (const SkipCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        std::string path = root.write("etc/locale.conf", t.text);
        std::vector<std::string> all;
        StderrCapture capture;
        EXPECT_EQ(load_env_file(path, all), 0);
        // Stays empty for files that must read without a warning, so any output at all fails those
        // rows.
        std::string want_log;
        for (unsigned line : t.skipped_lines)
            want_log += path + ":" + std::to_string(line) + ": not a plain assignment, ignoring line.\n";
        EXPECT_EQ(capture.finish(), want_log);
        EXPECT_EQ(all, t.want);
    }
}

TEST(EnvFile, WarnsAboutTheFirstSkippedLinesOnly) {
    SandboxRoot root;
    std::string text;
    for (int i = 0; i < 25; i++)
        text += "junk\n";
    std::string path = root.write("etc/locale.conf", text + "A=1\n");
    std::vector<std::string> all;
    StderrCapture capture;
    EXPECT_EQ(load_env_file(path, all), 0);
    std::string log = capture.finish();
    // Ten warnings with a line number and one summary make 11 lines. The summary counts the rest,
    // 25 - 10 = 15.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11);
    EXPECT_NE(log.find(path + ":10: not a plain assignment"), std::string::npos) << log;
    EXPECT_NE(log.find(path + ": 15 more lines ignored."), std::string::npos) << log;
    // The limit is on the warnings, not on the reading: the assignment after all the bad lines is
    // still found.
    EXPECT_EQ(all, std::vector<std::string>{"A=1"});
}

TEST(EnvFile, SentinelSetsOnlyFieldsPresent) {
    SandboxRoot root;
    std::string path = root.write("etc/locale.conf", "LANG=de_DE.UTF-8\nLC_TIME=\nOTHER=x\nLANG=C.UTF-8\n");
    // The presets separate the outcomes: LC_TIME is in the file with an empty value and loses
    // "old", LC_CTYPE is not in the file and keeps "keep", and LC_NAME, also missing, stays unset.
    std::optional<std::string> lang, time = "old", ctype = "keep", unset;
    ASSERT_EQ(parse_env_file_sentinel(
                  path, {{"LANG", &lang}, {"LC_TIME", &time}, {"LC_CTYPE", &ctype}, {"LC_NAME", &unset}}),
              0);
    // LANG appears twice and the last assignment counts. OTHER was not asked for and is passed
    // over.
    EXPECT_EQ(lang, "C.UTF-8");
    EXPECT_EQ(time, "");
    EXPECT_EQ(ctype, "keep");
    EXPECT_EQ(unset, std::nullopt);
}

TEST(EnvFile, FileErrors) {
    SandboxRoot root;
    // Writing a file below this name makes locale.conf itself a directory.
    root.write("etc/locale.conf/x", "");
    std::string dir = root.path("etc/locale.conf");
    std::string missing = root.path("etc/vconsole.conf");
    std::string fifo = root.path("etc/fifo");
    // A plain blocking open for reading would wait for a writer that never comes, so the reader
    // has to refuse a FIFO without waiting.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string huge = root.write("etc/huge", "");
    // truncate() makes the file one byte larger than the limit without any data being written.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(READ_FILE_MAX) + 1), 0);
    std::string urandom = root.path("etc/urandom");
    // The device is reached through a symlink, so the check has to apply to what the link points
    // to. Reading it, or /dev/zero, would never come to an end.
    ASSERT_EQ(symlink("/dev/urandom", urandom.c_str()), 0);

    const std::pair<std::string, int> cases[] = {
        {dir, -EISDIR},    {missing, -ENOENT},    {fifo, -ENXIO},
        {urandom, -ENXIO}, {"/dev/zero", -ENXIO}, {huge, -EFBIG},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        // Both outputs start out filled, to show that a failed read changes neither of them.
        std::optional<std::string> lang = "kept";
        std::vector<std::string> all{"kept"};
        EXPECT_EQ(parse_env_file_sentinel(path, {{"LANG", &lang}}), want);
        EXPECT_EQ(load_env_file(path, all), want);
        EXPECT_EQ(lang, "kept");
        EXPECT_EQ(all, std::vector<std::string>{"kept"});
    }
}

TEST(EnvFile, UnreadableFile) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    SandboxRoot root;
    std::string path = root.write("etc/locale.conf", "LANG=C\n");
    // Without any mode bits even the owner cannot open the file, which root could, hence the skip
    // above.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::optional<std::string> lang;
    EXPECT_EQ(parse_env_file_sentinel(path, {{"LANG", &lang}}), -EACCES);
    EXPECT_EQ(lang, std::nullopt);
}

// What the console setup shares with us: every byte but our own assignments stays where it is, and
// the shell reads every other variable as it did before.
TEST(EnvFile, UpdateKeepsEverythingItDoesNotOwn) {
    struct UpdateCase {
        const char* name;
        const char* before;  // nullptr: no file
        // A value is set, nullopt removes the variable from the file.
        std::optional<std::string> keymap, toggle;
        const char* after;  // nullptr: no file
    };
    constexpr std::nullopt_t unset = std::nullopt;
    // A replaced assignment is written as a whole new line, so its indentation, "export", trailing
    // comment and "\r" go, while other lines keep theirs. After "A=1\" at the end of the file an
    // extra newline is needed, or the shell would join the lines and read A as "1KEYMAP=de". A
    // comment or a statement is enough to keep the file; blank lines and a byte-order mark are
    // not.
    const UpdateCase cases[] = {
        {"replaced where it stands", "A=1\nKEYMAP=us\nB=2\n", "de", unset, "A=1\nKEYMAP=de\nB=2\n"},
        {"comments, blank lines and statements kept",
         "# c\n\n[ -e /x ] && FONT=y\nKEYMAP=us # old\nFONT=$X\n", "de", unset,
         "# c\n\n[ -e /x ] && FONT=y\nKEYMAP=de\nFONT=$X\n"},
        {"appended in order after a missing last newline", "A=1", "de", "us",
         "A=1\nKEYMAP=de\nKEYMAP_TOGGLE=us\n"},
        {"appended after a line continued at the end", "A=1\\\n", "de", unset, "A=1\\\n\nKEYMAP=de\n"},
        {"the last one replaced, earlier ones dropped",
         "KEYMAP=a\nexport KEYMAP=b\nA=1\n  KEYMAP=c # c\nB=2\n", "de", unset, "A=1\nKEYMAP=de\nB=2\n"},
        {"removed with their indentation", "A=1\n\tKEYMAP=us\nKEYMAP_TOGGLE=fr\nB=2\n", unset, unset,
         "A=1\nB=2\n"},
        {"an assignment over several lines", "KEYMAP=\"de\nlatin1\"\nA=de\\\n-x\n", "us", unset,
         "KEYMAP=us\nA=de\\\n-x\n"},
        {"text inside another value's quotes is not ours", "A='\nKEYMAP=us\n'\nB=\"$X\nKEYMAP=fr\"\n", "de",
         unset, "A='\nKEYMAP=us\n'\nB=\"$X\nKEYMAP=fr\"\nKEYMAP=de\n"},
        {"names that only look alike", "#KEYMAP=x\nKEYMAP_X=1\nXKEYMAP=2\n", "de", unset,
         "#KEYMAP=x\nKEYMAP_X=1\nXKEYMAP=2\nKEYMAP=de\n"},
        {"CRLF", "KEYMAP=us\r\nA=1\r\n", "de", unset, "KEYMAP=de\nA=1\r\n"},
        {"value quoted for the shell", nullptr, "de latin1", unset, "KEYMAP=\"de latin1\"\n"},
        {"a statement left keeps the file", "unset FONT\nKEYMAP=us\n", unset, unset, "unset FONT\n"},
        {"a comment left keeps the file", "# c\n\nKEYMAP=us\n  \n", unset, unset, "# c\n\n  \n"},
        {"only blank lines left: removed", "\xef\xbb\xbf\n\t\nKEYMAP=us\r\n  \n", unset, unset, nullptr},
        {"no file and nothing to set: none made", nullptr, unset, unset, nullptr},
    };
    // The order matters: KEYMAP and KEYMAP_TOGGLE are changed by index (3 and 4) in the expected
    // values below.
    const std::vector<std::string> names = {"A",        "B",      "FONT", "KEYMAP", "KEYMAP_TOGGLE",
                                            "KEYMAP_X", "XKEYMAP"};
    for (const UpdateCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        root.write("etc/.keep", "");
        std::string path = root.path("etc/vconsole.conf");
        // Without a file before the update, each name counts as unset.
        std::vector<std::string> others_before(names.size(), UNSET);
        if (t.before) {
            root.write("etc/vconsole.conf", t.before);
            // This has to be read before the update, since it is what the other variables are
            // compared with afterwards.
            others_before = sh_source(root, path, names).values;
        }

        StderrCapture capture;
        int r = update_env_file(path, {{"KEYMAP", t.keymap}, {"KEYMAP_TOGGLE", t.toggle}});
        // The reader has said what it skips; a rewrite does not say it again.
        EXPECT_EQ(capture.finish(), "");
        // FILE_REMOVED is also the answer when there was no file and nothing to set.
        ASSERT_EQ(r, t.after ? FILE_WRITTEN : FILE_REMOVED);
        if (!t.after) {
            EXPECT_FALSE(root.exists("etc/vconsole.conf"));
            continue;
        }
        EXPECT_EQ(root.read("etc/vconsole.conf"), t.after);

        ShResult sh = sh_source(root, path, names);
        EXPECT_EQ(sh.err, "");
        std::vector<std::string> want = others_before;
        // Only our own two entries may change. An unset one must be gone from the shell's view,
        // not empty.
        want[3] = t.keymap.value_or(UNSET);
        want[4] = t.toggle.value_or(UNSET);
        EXPECT_EQ(sh.values, want);

        std::optional<std::string> keymap, toggle;
        ASSERT_EQ(parse_env_file_sentinel(path, {{"KEYMAP", &keymap}, {"KEYMAP_TOGGLE", &toggle}}), 0);
        EXPECT_EQ(keymap, t.keymap);
        EXPECT_EQ(toggle, t.toggle);
    }
}

// After a quote that never closes the reader starts again at the next line, the shell does not: a
// quoted value written there would close that quote, so ours go to the top instead.
TEST(EnvFile, UpdateAfterAnUnclosedQuoteGoesFirst) {
    // The shell takes everything after the quote in FONT as one string, while the reader skips
    // that line and finds KEYMAP on the next one.
    SandboxRoot root;
    std::string path = root.write("etc/vconsole.conf",
                                  "\xef\xbb\xbf"
                                  "FONT=\"$X\nKEYMAP=us\nA=1\n");
    ASSERT_EQ(update_env_file(path, {{"KEYMAP", "de latin1"}}), FILE_WRITTEN);
    // The byte-order mark has to stay at the very start, so the new line goes right after it. The
    // old KEYMAP line is dropped, and the FONT line keeps its open quote.
    EXPECT_EQ(root.read("etc/vconsole.conf"), "\xef\xbb\xbfKEYMAP=\"de latin1\"\nFONT=\"$X\nA=1\n");
    std::vector<std::string> all;
    ASSERT_EQ(load_env_file(path, all), 0);
    // KEYMAP now comes first because it stands above the skipped FONT line.
    EXPECT_EQ(all, (std::vector<std::string>{"KEYMAP=de latin1", "A=1"}));

    // A plain value cannot close the quote: it stays in place.
    ASSERT_EQ(update_env_file(path, {{"KEYMAP", "fr"}}), FILE_WRITTEN);
    // "In place" is the top, where the update before has put the line.
    EXPECT_EQ(root.read("etc/vconsole.conf"), "\xef\xbb\xbfKEYMAP=fr\nFONT=\"$X\nA=1\n");
}

TEST(EnvFile, UpdateRefusesWhatTheFileCannotHoldAndWhatItCannotRead) {
    SandboxRoot root;
    std::string path = root.write("etc/vconsole.conf", "KEYMAP=us\n");
    // The length is given because the literal would otherwise end at the NUL. A value with a NUL
    // byte, a name with a blank and a value with "$" are all refused with the same error.
    EXPECT_EQ(update_env_file(path, {{"KEYMAP", std::string{"d\0e", 3}}}), -EINVAL);
    EXPECT_EQ(update_env_file(path, {{"KEY MAP", "de"}}), -EINVAL);
    EXPECT_EQ(update_env_file(path, {{"KEYMAP", "x$(touch${IFS}PWNED)"}}), -EINVAL);
    // A refusal comes before anything is changed: the file keeps its content, and no temporary
    // file shows up beside it.
    EXPECT_EQ(root.read("etc/vconsole.conf"), "KEYMAP=us\n");
    EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"vconsole.conf"});

    std::string fifo = root.path("etc/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The old content has to be read before a new file can be put together, so a path that cannot
    // be read is not written either.
    EXPECT_EQ(update_env_file(fifo, {{"KEYMAP", "de"}}), -ENXIO);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // The FIFO is still there and was not replaced by a regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
