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

struct LineStep {
    int result;
    std::string line;
};

struct ReadLineCase {
    const char* name;
    std::string input;
    size_t limit;
    std::vector<LineStep> steps;
};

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
    EXPECT_EQ(read_line_full(f.get(), LONG_LINE_MAX, line), 7);
    EXPECT_EQ(line, "LANG=C");
    EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);

    // None of these may block or be read without end.
    std::string fifo = root.path("etc/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string device = root.path("etc/device");
    ASSERT_EQ(symlink("/dev/urandom", device.c_str()), 0);
    std::string huge = root.write("etc/huge", "");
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
    EXPECT_EQ(fflush_sync_and_check(f.get()), -EIO);
}

TEST(FileIO, CopyAccess) {
    SandboxRoot root;
    std::string from = root.write("from", "");
    std::string to = root.write("to", "");
    ASSERT_EQ(chmod(from.c_str(), 06751), 0);
    ASSERT_EQ(chmod(to.c_str(), 0600), 0);
    UniqueFd from_fd{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    UniqueFd to_fd{open(to.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(from_fd && to_fd);

    ASSERT_EQ(copy_access(from_fd.get(), to_fd.get()), 0);
    struct stat st {};
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751U);
    EXPECT_EQ(copy_access(-1, to_fd.get()), -EBADF);
}

TEST(FileIO, MkdirP) {
    SandboxRoot root;
    std::string dir = root.path("a/b//c/");
    ASSERT_EQ(mkdir_p_label(dir, 0750), 0);
    struct stat st {};
    ASSERT_EQ(stat(root.path("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mkdir_p_label(dir, 0750), 0);

    root.write("file", "");
    EXPECT_EQ(mkdir_p_label(root.path("file/sub"), 0755), -ENOTDIR);
    EXPECT_EQ(mkdir_p_label(root.path("file"), 0755), -ENOTDIR);
}

TEST(FileIO, UnlinkNoerrno) {
    SandboxRoot root;
    std::string path = root.write("f", "");
    errno = EROFS;
    EXPECT_EQ(unlink_noerrno(path), 0);
    EXPECT_EQ(unlink_noerrno(path), -ENOENT);
    EXPECT_EQ(errno, EROFS);
}

}  // namespace
