// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fd-util.h"
#include "fileio.h"
#include "sandbox.h"
#include "test-helpers.h"

namespace {

// Checks line and whole-file reading, temporary files, atomic replacement and editing, directory
// creation and unlinking, mostly on real files in a SandboxRoot made anew for the test or table
// case. Calls report failure as a negative errno value, and the tests pair that result with what
// is left on disk: text, mode and directory listing. Output arguments are often preset to a marker
// such as "kept", so a failing call that touched them would show. Replacement runs in a fixed
// order: open a temporary, write, flush and sync, then put it in the target's place.
struct LineStep {
    int result;
    std::string line;
};

// The steps are successive calls on one stream that reuse one string, so the line expected of a
// failing step is whatever the call before it left there.
struct ReadLineCase {
    const char* name;
    std::string input;
    size_t limit;
    std::vector<LineStep> steps;
};

// A result counts the bytes consumed, terminator included, while the line excludes it: "a\r\n"
// gives 3 and "a". An empty line therefore gives 1, which keeps 0 free to mean end of file. The
// limit applies to the text alone, so with a limit of 4 "abcd\r\n" passes and returns 6, but
// "abcde" fails.
const ReadLineCase read_line_cases[] = {
    {"last line without newline", "a\nbc", LONG_LINE_MAX, {{2, "a"}, {2, "bc"}, {0, ""}}},
    {"empty lines count their newline", "\n\nx\n", LONG_LINE_MAX, {{1, ""}, {1, ""}, {2, "x"}, {0, ""}}},
    {"crlf", "a\r\nb\r\n", LONG_LINE_MAX, {{3, "a"}, {3, "b"}, {0, ""}}},
    {"lone carriage return stays", "a\rb\nc\r", LONG_LINE_MAX, {{4, "a\rb"}, {2, "c\r"}, {0, ""}}},
    {"empty file", "", LONG_LINE_MAX, {{0, ""}, {0, ""}}},
    {"line of exactly the limit", "abcd\nabcd\r\nx", 4, {{5, "abcd"}, {6, "abcd"}, {1, "x"}}},
    {"line over the limit", "ab\nabcde\n", 4, {{3, "ab"}, {-ENOBUFS, "ab"}}},
    {"last line over the limit", "abcde", 4, {{-ENOBUFS, "before"}}},
    {"NUL byte is data", std::string{"a\0b\n", 4}, LONG_LINE_MAX, {{4, std::string{"a\0b", 3}}, {0, ""}}},
};

TEST(FileIO, ReadLineFull) {
    for (const ReadLineCase& t : read_line_cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        FilePtr f;
        ASSERT_EQ(fopen_regular(root.write("f", t.input), f), 0);
        // Seen again only when the first read fails, as in the case whose single line exceeds the
        // limit.
        std::string line = "before";
        for (const LineStep& step : t.steps) {
            ASSERT_EQ(read_line_full(f.get(), t.limit, line), step.result);
            EXPECT_EQ(line, step.line);
        }
    }
}

TEST(FileIO, ReadLineReportsReadError) {
    SandboxRoot root;
    std::string path = root.write("f", "");
    // The stream is open for writing only, so reading it fails with EBADF. The file is empty, so a
    // reader that took the error for end of file would return 0 here.
    FilePtr f{fopen(path.c_str(), "we")};
    ASSERT_TRUE(f);
    std::string line = "kept";
    EXPECT_EQ(read_line_full(f.get(), LONG_LINE_MAX, line), -EBADF);
    EXPECT_EQ(line, "kept");
}

TEST(FileIO, FopenRegular) {
    SandboxRoot root;
    std::string path = root.write("etc/locale.conf", "LANG=C\n");
    FilePtr f;
    ASSERT_EQ(fopen_regular(path, f), 0);
    std::string line;
    // Six characters and the newline.
    EXPECT_EQ(read_line_full(f.get(), LONG_LINE_MAX, line), 7);
    EXPECT_EQ(line, "LANG=C");
    EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);

    // None of these may block or be read without end.
    std::string fifo = root.path("etc/fifo");
    // Nobody has the FIFO open for writing, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string device = root.path("etc/device");
    ASSERT_EQ(symlink("/dev/urandom", device.c_str()), 0);
    std::string huge = root.write("etc/huge", "");
    // Truncating upwards sets the size without writing data. One byte over the cap must be
    // refused, while the file of exactly the cap below must still be read whole.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(READ_FILE_MAX) + 1), 0);
    std::string at_cap = root.write("etc/at-cap", "");
    ASSERT_EQ(truncate(at_cap.c_str(), static_cast<off_t>(READ_FILE_MAX)), 0);
    const std::pair<std::string, int> refused[] = {
        {root.path("etc"), -EISDIR},
        {root.path("etc/missing"), -ENOENT},
        {fifo, -ENXIO},
        {device, -ENXIO},
        {"/dev/null", -ENXIO},
        {huge, -EFBIG},
    };
    // Opening and reading whole must refuse a path with the same error and leave their output
    // alone. The device entry is a symlink, and its -ENXIO shows that the link is followed and its
    // target judged.
    for (const auto& [p, want] : refused) {
        SCOPED_TRACE(p);
        FilePtr none;
        EXPECT_EQ(fopen_regular(p, none), want);
        EXPECT_FALSE(none);
        std::string text = "kept";
        EXPECT_EQ(read_full_file(p, text), want);
        EXPECT_EQ(text, "kept");
    }
    std::string text;
    EXPECT_EQ(read_full_file(at_cap, text), 0);
    EXPECT_EQ(text.size(), READ_FILE_MAX);
    // Longer than its size says, as a file that grows while it is read: read to its end all the same.
    ASSERT_EQ(read_full_file("/proc/self/maps", text), 0);
    EXPECT_NE(text.find("[stack]"), std::string::npos);  // one of its last lines
    EXPECT_EQ(text.back(), '\n');
    EXPECT_STREQ(file_error_text(-ENXIO), "Not a regular file");
}

// Valid means well-formed UTF-8 without NUL. 0xff occurs nowhere in UTF-8, and a final 0xc3 is a
// lead byte lacking its continuation. The last case passes its length explicitly, since a plain
// literal would end at the NUL.
TEST(FileIO, FileTextIsValid) {
    EXPECT_TRUE(file_text_is_valid(""));
    EXPECT_TRUE(file_text_is_valid("Gr\xc3\xbc\xc3\x9f"));
    EXPECT_FALSE(file_text_is_valid("\xff"));
    EXPECT_FALSE(file_text_is_valid("de\xc3"));
    EXPECT_FALSE(file_text_is_valid(std::string_view{"de\0us", 5}));
}

TEST(FileIO, TemporaryFileIsHiddenBesideTarget) {
    SandboxRoot root;
    root.write("etc/locale.conf", "old\n");
    std::string target = root.path("etc/locale.conf");

    FilePtr f;
    std::string temp_path;
    ASSERT_EQ(fopen_temporary(target, f, temp_path), 0);
    // The temporary sits in the target's own directory because a rename cannot cross file systems.
    EXPECT_TRUE(temp_path.starts_with(root.path("etc/.#locale.conf"))) << temp_path;
    EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);
    fputs("new\n", f.get());
    EXPECT_EQ(fflush_sync_and_check(f.get()), 0);
    EXPECT_EQ(root.read("etc/locale.conf"), "old\n");
    EXPECT_EQ(list_dir(root.path("etc")).size(), 2U);
}

TEST(FileIO, TempFileGuardRemovesFileAndKeepsErrno) {
    SandboxRoot root;
    root.write("etc/x", "");
    std::string temp_path;
    {
        FilePtr f;
        ASSERT_EQ(fopen_temporary(root.path("etc/x"), f, temp_path), 0);
        TempFileGuard guard{temp_path};
        // Set just before the guard goes out of scope, so its cleanup runs while the error is
        // pending. On an error path the caller can still read the errno that made it give up.
        errno = EROFS;
    }
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"x"});

    // After release() the file belongs to the caller.
    {
        FilePtr f;
        ASSERT_EQ(fopen_temporary(root.path("etc/x"), f, temp_path), 0);
        TempFileGuard guard{temp_path};
        guard.release();
    }
    EXPECT_EQ(list_dir(root.path("etc")).size(), 2U);
}

TEST(FileIO, TemporaryFileInMissingDirectoryLeavesNothing) {
    SandboxRoot root;
    FilePtr f;
    // A failed open must leave both outputs as they were, and the empty listing below shows that
    // it does not create the missing parent directory either.
    std::string temp_path = "untouched";
    EXPECT_EQ(fopen_temporary(root.path("nodir/x"), f, temp_path), -ENOENT);
    EXPECT_EQ(temp_path, "untouched");
    EXPECT_FALSE(f);
    EXPECT_TRUE(list_dir(root.dir()).empty());
}

TEST(FileIO, WriteFileAtomic) {
    SandboxRoot root;
    root.write("etc/x", "old\n");
    std::string target = root.path("etc/x");

    // The body returns 0 to go ahead or a negative errno to give up, and that errno reaches the
    // caller unchanged, as -EBADMSG does further down.
    ASSERT_EQ(write_file_atomic(target, 0640, [](FILE* f) { return fputs("new\n", f) < 0 ? -EIO : 0; }), 0);
    EXPECT_EQ(root.read("etc/x"), "new\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);

    // A failing body leaves the old file and no temporary behind.
    EXPECT_EQ(write_file_atomic(target, 0644,
                                [](FILE* f) {
                                    fputs("partial", f);
                                    return -EBADMSG;
                                }),
              -EBADMSG);
    EXPECT_EQ(root.read("etc/x"), "new\n");
    EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"x"});
}

// Both kinds of replacement end as the target with the new text, and no other name is left.
TEST(FileIO, ReplacementLeavesNoOtherName) {
    for (bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "named");
        SandboxRoot root;
        root.write("etc/x", "old\n");
        std::string target = root.path("etc/x");
        FilePtr f;
        std::string temp_path;
        ASSERT_EQ(open_replacement(target, anonymous, f, temp_path), 0);
        // tmpfs and ext4 both make anonymous files; a named one is the fallback.
        EXPECT_EQ(temp_path.empty(), anonymous);
        // An anonymous file has no directory entry until it is put in place, so only the target is
        // listed. A named one shows up beside it.
        EXPECT_EQ(list_dir(root.path("etc")).size(), anonymous ? 1U : 2U);
        fputs("new\n", f.get());
        ASSERT_EQ(fflush_sync_and_check(f.get()), 0);
        ASSERT_EQ(replace_file(target, f.get(), temp_path), 0);
        EXPECT_EQ(root.read("etc/x"), "new\n");
        EXPECT_EQ(list_dir(root.path("etc")), std::vector<std::string>{"x"});
    }
}

// What a writer killed before its rename left gives way to the next write, by both kinds of
// replacement; another file of that name is neither followed nor removed, and no other name is looked at.
TEST(FileIO, LeftoverTemporaryGivesWayToTheNextWrite) {
    for (bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "named");
        SandboxRoot root;
        // Only ".#x.new" is the leftover for target x. The other two dotted names resemble it but
        // must survive: one has a different ending, the other belongs to target y.
        for (const char* name : {"x", ".#x.new", ".#xAbC123", ".#y.new"})
            root.write(std::string{"etc/"} + name, "left\n");
        std::string target = root.path("etc/x");
        FilePtr f;
        std::string temp_path;
        ASSERT_EQ(open_replacement(target, anonymous, f, temp_path), 0);
        fputs("new\n", f.get());
        ASSERT_EQ(fflush_sync_and_check(f.get()), 0);
        ASSERT_EQ(replace_file(target, f.get(), temp_path), 0);
        EXPECT_EQ(root.read("etc/x"), "new\n");
        EXPECT_EQ(list_dir(root.path("etc")), (std::vector<std::string>{".#xAbC123", ".#y.new", "x"}));
    }

    SandboxRoot root;
    root.write("etc/x", "old\n");
    root.write("elsewhere", "kept\n");
    // A symlink and then a directory take the temporary's name. Neither is a leftover to clear
    // away, so both writes fail with -EEXIST and the target keeps its old text.
    ASSERT_EQ(symlink(root.path("elsewhere").c_str(), root.path("etc/.#x.new").c_str()), 0);
    auto body = [](FILE* f) { return fputs("new\n", f) < 0 ? -EIO : 0; };
    EXPECT_EQ(write_file_atomic(root.path("etc/x"), 0644, body), -EEXIST);
    ASSERT_EQ(unlink(root.path("etc/.#x.new").c_str()), 0);
    ASSERT_EQ(mkdir(root.path("etc/.#x.new").c_str(), 0755), 0);
    EXPECT_EQ(write_file_atomic(root.path("etc/x"), 0644, body), -EEXIST);
    EXPECT_EQ(root.read("etc/x"), "old\n");
    EXPECT_EQ(root.read("elsewhere"), "kept\n");
    EXPECT_EQ(list_dir(root.path("etc")), (std::vector<std::string>{".#x.new", "x"}));
}

TEST(FileIO, FflushSyncReportsEarlierWriteError) {
    // /dev/full fails every write, so the error surfaces when the buffer is flushed.
    FilePtr f{fopen("/dev/full", "we")};
    ASSERT_TRUE(f);
    fputs("x", f.get());
    EXPECT_EQ(fflush_sync_and_check(f.get()), -ENOSPC);
    // The failed write leaves the stream's error indicator set, so a later call must not report
    // success, though it now gives only the general -EIO.
    EXPECT_EQ(fflush_sync_and_check(f.get()), -EIO);
}

// Another writer's change between the read and the rename (or the unlink) is never lost: the edit is
// made again on the new text, and one that keeps coming makes the edit fail, leaving the other's file.
TEST(FileIO, EditIsMadeAgainOnAnotherWritersChange) {
    struct EditCase {
        const char* name;
        const char* before;  // nullptr: no file
        bool remove;
        std::vector<std::string> others;  // what another writer leaves right after each read
        int result;
        std::vector<std::string> seen;  // the text each try was given
        const char* after;
    };
    // The other writer leaves "1\n", "2\n" and so on, one per try. Each try sees what the previous
    // one left, so the last text is written but never seen. The "4\n" in the table is that last
    // text and holds only while EDIT_TRIES is 4.
    std::vector<std::string> every_try, every_try_seen{"a\n"};
    for (unsigned i = 1; i <= EDIT_TRIES; i++) {
        every_try.push_back(std::to_string(i) + "\n");
        if (i < EDIT_TRIES)
            every_try_seen.push_back(every_try.back());
    }
    // In "appended", the first try sees "a\n" and would write "a\n+\n", but the file has become
    // "a\nb\n", so the second try starts from that and gives "a\nb\n+\n". The same-size case
    // replaces "a\n" with "b\n", a change that the length cannot reveal.
    const EditCase cases[] = {
        {"unchanged", "a\n", false, {}, 0, {"a\n"}, "a\n+\n"},
        {"appended", "a\n", false, {"a\nb\n"}, 0, {"a\n", "a\nb\n"}, "a\nb\n+\n"},
        {"same size, same clock tick", "a\n", false, {"b\n"}, 0, {"a\n", "b\n"}, "b\n+\n"},
        {"created meanwhile", nullptr, false, {"b\n"}, 0, {"<none>", "b\n"}, "b\n+\n"},
        {"removal sees the new text", "a\n", true, {"a\nb\n"}, 0, {"a\n", "a\nb\n"}, "<missing>"},
        {"a change on every try", "a\n", false, every_try, -ESTALE, every_try_seen, "4\n"},
    };
    for (const EditCase& t : cases) {
        SCOPED_TRACE(t.name);
        SandboxRoot root;
        // Makes the etc directory exist even in the case that starts without a target.
        root.write("etc/.keep", "");
        std::string target = root.path("etc/x");
        if (t.before)
            root.write("etc/x", t.before);
        std::vector<std::string> seen;
        int r = edit_file_atomic(target, 0644,
                                 [&](const FileSnapshot& before, std::optional<std::string>& after) {
                                     seen.push_back(before.text.value_or("<none>"));
                                     // The text just seen is already recorded, so try 1 uses
                                     // others[0]. Once the list runs out the file stays still and
                                     // the edit can succeed.
                                     if (seen.size() <= t.others.size())
                                         root.write("etc/x", t.others[seen.size() - 1]);
                                     // Leaving the new text unset asks for the file to be removed.
                                     if (!t.remove)
                                         after = before.text.value_or("") + "+\n";
                                     return 0;
                                 });
        EXPECT_EQ(r, t.result);
        EXPECT_EQ(seen, t.seen);
        EXPECT_EQ(root.read("etc/x"), t.after);
    }
}

TEST(FileIO, EditKeepsOnlyThePermissionBitsWhenAsked) {
    SandboxRoot root;
    std::string target = root.write("etc/x", "a\n");
    ASSERT_EQ(chmod(target.c_str(), 06751), 0);
    auto append = [](const FileSnapshot& before, std::optional<std::string>& after) {
        after = *before.text + "b\n";
        return 0;
    };
    // Without a mode the file's own is kept, less set-uid and set-gid: 06751 becomes 0751. An
    // explicit mode replaces it outright.
    ASSERT_EQ(edit_file_atomic(target, std::nullopt, append), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751U);
    ASSERT_EQ(edit_file_atomic(target, 0640, append), 0);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(root.read("etc/x"), "a\nb\nb\n");

    // A positive result leaves the file alone and is passed on.
    ino_t inode = st.st_ino;
    EXPECT_EQ(
        edit_file_atomic(target, 0644, [](const FileSnapshot&, std::optional<std::string>&) { return 7; }),
        7);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // A replacement would be a new file with another inode, so the same number shows that nothing
    // was written.
    EXPECT_EQ(st.st_ino, inode);
}

TEST(FileIO, MkdirP) {
    SandboxRoot root;
    // The doubled and trailing slashes must not count as empty components, and a second call on
    // the existing directory succeeds.
    std::string dir = root.path("a/b//c/");
    ASSERT_EQ(mkdir_p_label(dir, 0750), 0);
    struct stat st {};
    ASSERT_EQ(stat(root.path("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mkdir_p_label(dir, 0750), 0);

    root.write("file", "");
    EXPECT_EQ(mkdir_p_label(root.path("file/sub"), 0755), -ENOTDIR);
    // A plain mkdir would say EEXIST here. The caller needs a directory, so an existing file in
    // its place is an error of its own.
    EXPECT_EQ(mkdir_p_label(root.path("file"), 0755), -ENOTDIR);
}

TEST(FileIO, UnlinkNoerrno) {
    SandboxRoot root;
    std::string path = root.write("f", "");
    errno = EROFS;
    EXPECT_EQ(unlink_noerrno(path), 0);
    // The failure appears in the return value alone, and errno still holds the value set before
    // both calls.
    EXPECT_EQ(unlink_noerrno(path), -ENOENT);
    EXPECT_EQ(errno, EROFS);
}

}  // namespace
