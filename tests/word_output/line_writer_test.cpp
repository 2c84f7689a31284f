// LineWriter: exact bytes, the atomic replace, permissions, refusals, and
// targets that are not regular files.
#include "word_output/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_output.h"
#include "test_folder.h"

namespace brisk {
namespace {

namespace fs = std::filesystem;
using testing_support::AsUnprivilegedUser;

// Every TEST_P below runs twice, once for each value of testing::Bool(). Where the two kinds of
// temporary look different from outside, a test branches on Nameless().
class LineWriterTest : public testing_support::EachTemporaryKind {};
INSTANTIATE_TEST_SUITE_P(Temporaries, LineWriterTest, testing::Bool(),
                         testing_support::TemporaryKindName);

// Follows links, so it gives the mode of the file behind one. The mask drops the file type bits,
// and after a failed stat the zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string Joined(const std::vector<std::string>& lines, const std::string& end) {
    std::string out;
    for (const auto& line : lines) {
        out += line + end;
    }
    return out;
}

// Line end bytes inside a line are contents: b CR c with the end LF must come out as b CR c LF.
// The explicit length keeps the NUL bytes of the fifth line.
const std::vector<std::string> kAwkwardLines = {
    "a", "", "b\rc", "d\ne", std::string("\0x\0", 3), "\xff\x80\x81", "\xEF\xBB\xBF", " trailing ",
};

TEST_P(LineWriterTest, WritesEachLineAndItsLineEndUnchanged) {
    const struct {
        LineEnd end;
        std::string bytes;
    } table[] = {{LineEnd::CrLf, "\r\n"}, {LineEnd::Lf, "\n"}};
    for (const auto& row : table) {
        const std::string path = Path("out.txt");
        LineWriter out(path, row.end);
        for (const auto& line : kAwkwardLines) {
            out.WriteLine(line);
        }
        out.Commit();
        EXPECT_EQ(Read(path), Joined(kAwkwardLines, row.bytes));
        EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});  // no temporary left
    }
}

TEST_P(LineWriterTest, NoLinesGiveAnEmptyFile) {
    const std::string path = Write("out.txt", "old contents");
    LineWriter out(path, LineEnd::CrLf);
    out.Commit();
    EXPECT_EQ(Read(path), "");
}

TEST_P(LineWriterTest, LinesAcrossBufferBoundariesAndVeryLongLines) {
    std::mt19937 random(3);
    std::vector<std::string> lines;
    lines.reserve(20004);
    for (int i = 0; i < 20000; ++i) {
        lines.emplace_back(random() % 200, static_cast<char>('a' + i % 26));
    }
    // Lines near and beyond the buffer's size go straight through.
    for (const std::size_t size : {(std::size_t{1} << 20) - 2, (std::size_t{1} << 20) - 1,
                                   std::size_t{1} << 20, (std::size_t{3} << 20) + 11}) {
        // With CR LF the sizes come to exactly 1 MiB, one byte more, two bytes more, and far
        // beyond. Random places in the list make them meet the buffer at different fill levels.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(random() % lines.size()),
                     std::string(size, 'L'));
    }
    const std::string path = Path("big.txt");
    LineWriter out(path, LineEnd::CrLf);
    for (const auto& line : lines) {
        out.WriteLine(line);
    }
    out.Commit();
    EXPECT_EQ(Read(path), Joined(lines, "\r\n"));
}

// The temporary lies in the target's folder: without a name until the
// commit, or else under a hidden name.
TEST_P(LineWriterTest, TemporaryBesideTheTargetUntilCommit) {
    const std::string path = Path("out.txt");
    LineWriter out(path, LineEnd::CrLf);
    // Kept from before the commit, which clears temp_path(); the check after it still needs the
    // old name.
    const std::string temp = out.temp_path();
    if (Nameless()) {
        // A nameless temporary shows neither as a path nor in the folder's listing, only among the
        // files this process holds open.
        EXPECT_EQ(temp, "");
        EXPECT_EQ(Names(), std::set<std::string>{});
        EXPECT_EQ(test_support::NamelessFilesIn(::getpid(), dir_).size(), 1U);
    } else {
        ASSERT_FALSE(temp.empty());
        EXPECT_EQ(fs::path(temp).parent_path(), fs::path(dir_));
        EXPECT_EQ(fs::path(temp).filename().string().front(), '.');
        EXPECT_TRUE(fs::exists(temp));
    }
    EXPECT_FALSE(fs::exists(path));  // the target appears only at the commit
    out.WriteLine("x");
    out.Commit();
    EXPECT_TRUE(out.temp_path().empty());
    EXPECT_FALSE(!temp.empty() && fs::exists(temp));
    EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});
    EXPECT_EQ(test_support::NamelessFilesIn(::getpid(), dir_).size(), 0U);
    EXPECT_EQ(Read(path), "x\r\n");
}

TEST_P(LineWriterTest, WithoutCommitTheTargetIsUntouched) {
    const std::string existing = Write("existing.txt", "keep me\r\n");
    {
        // Leaving the block destroys the writer uncommitted, which must discard its temporary; the
        // names are checked only after that.
        LineWriter out(existing, LineEnd::CrLf);
        out.WriteLine("new");
        out.WriteLine(std::string(3 << 20, 'n'));  // already on disk in the temporary
    }
    {
        LineWriter out(Path("new.txt"), LineEnd::CrLf);
        out.WriteLine("new");
    }
    EXPECT_EQ(Read(existing), "keep me\r\n");
    EXPECT_EQ(Names(), std::set<std::string>{"existing.txt"});
}

TEST_P(LineWriterTest, MovedWriterKeepsItsTemporary) {
    const std::string path = Path("out.txt");
    // Written before the hand-over, the first line may still be in the buffer, so buffer and
    // temporary must travel together. If the return really moves, the destructor of the local must
    // not discard what now belongs to the result.
    auto make = [&] {
        LineWriter out(path, LineEnd::Lf);
        out.WriteLine("first");
        return out;
    };
    LineWriter moved(make());
    moved.WriteLine("second");
    moved.Commit();
    EXPECT_EQ(Read(path), "first\nsecond\n");
    EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});
}

TEST_P(LineWriterTest, WritingAfterCommitIsRefused) {
    LineWriter out(Path("out.txt"), LineEnd::CrLf);
    out.Commit();
    EXPECT_THROW(out.WriteLine("late"), OutputError);
    EXPECT_EQ(Read(Path("out.txt")), "");
}

TEST_P(LineWriterTest, NewFileGetsTheUmaskModeAndAReplacedFileKeepsItsMode) {
    // The umask belongs to the whole process, so it is put back before any check can end the test.
    // A new file gets 0666 without the umask's bits: 0640 for 027, 0644 for 022.
    const mode_t saved = ::umask(027);
    {
        LineWriter out(Path("new027.txt"), LineEnd::CrLf);
        out.Commit();
    }
    ::umask(022);
    {
        LineWriter out(Path("new022.txt"), LineEnd::CrLf);
        out.Commit();
    }
    ::umask(saved);
    EXPECT_EQ(ModeOf(Path("new027.txt")), 0640U);
    EXPECT_EQ(ModeOf(Path("new022.txt")), 0644U);

    // 0666 and 0755 matter most: a common umask of 022 would cut 0666 to 0644, and a new file
    // would have no execute bits, so the old mode has to be carried over explicitly.
    for (const mode_t mode : {0600U, 0640U, 0604U, 0755U, 0666U}) {
        const std::string path = Write("replaced.txt", "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        LineWriter out(path, LineEnd::CrLf);
        out.WriteLine("new");
        out.Commit();
        EXPECT_EQ(ModeOf(path), mode);
        EXPECT_EQ(Read(path), "new\r\n");
    }
}

TEST_P(LineWriterTest, RefusalsNameThePathAndTheReason) {
    fs::create_directory(Path("folder"));
    Write("file.txt", "contents");
    // A trailing slash names a folder, so missing/ gives EISDIR although nothing is there, while a
    // missing parent gives ENOENT and a plain file used as one ENOTDIR.
    const struct {
        std::string path;
        int error;
    } table[] = {
        {Path("missing/out.txt"), ENOENT},   {Path("folder"), EISDIR},
        {Path("folder/"), EISDIR},           {Path("missing/"), EISDIR},
        {Path("file.txt/out.txt"), ENOTDIR}, {"", ENOENT},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        try {
            LineWriter out(row.path, LineEnd::CrLf);
            ADD_FAILURE() << "no OutputError";
        } catch (const OutputError& e) {
            EXPECT_EQ(e.path(), row.path);
            EXPECT_EQ(e.reason(), std::strerror(row.error));
            EXPECT_EQ(std::string(e.what()), row.path + ": " + std::strerror(row.error));
        }
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"file.txt", "folder"}));
    EXPECT_TRUE(Names(Path("folder")).empty());
    EXPECT_EQ(Read(Path("file.txt")), "contents");
}

// The rename needs only the folder's permission: a read-only file in a
// folder that anyone may write must still not be replaced.
TEST_P(LineWriterTest, ReadOnlyFileIsNotReplaced) {
    const std::string path = Write("readonly.txt", "precious\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // The permission bits would not stop root, so the attempt runs under AsUnprivilegedUser. 0
    // means refused with the right reason, 1 accepted, 2 another reason.
    const int code = AsUnprivilegedUser([&] {
        try {
            LineWriter out(path, LineEnd::CrLf);
            return 1;
        } catch (const OutputError& e) {
            return e.reason() == std::strerror(EACCES) ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Read(path), "precious\r\n");
    EXPECT_EQ(Names(), std::set<std::string>{"readonly.txt"});
}

// The reverse of the read-only file: here the file may be written but its folder may not. Since
// the temporary is made in that folder, the writer refuses rather than overwriting the file in
// place.
TEST_P(LineWriterTest, FolderWithoutWritePermissionIsRefused) {
    fs::create_directory(Path("locked"));
    const std::string path = Write("locked/open.txt", "kept\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0555), 0);
    const int code = AsUnprivilegedUser([&] {
        try {
            LineWriter out(path, LineEnd::CrLf);
            return 1;
        } catch (const OutputError& e) {
            return e.reason().find(std::strerror(EACCES)) != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Read(path), "kept\r\n");
    EXPECT_EQ(Names(Path("locked")), std::set<std::string>{"open.txt"});
}

// A write that fails part way (here a file size limit stands in for a full
// disk) leaves the existing output as it was and no temporary behind.
TEST_P(LineWriterTest, FailedWriteKeepsTheExistingOutput) {
    const std::string path = Write("out.txt", "original\r\n");
    // The limit and the ignored signal apply to a whole process, so a child takes them and the
    // test process keeps its own.
    const pid_t child = ::fork();
    if (child == 0) {
        // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, which
        // the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            LineWriter out(path, LineEnd::CrLf);
            // 24 characters and CR LF make 26 bytes a line, 2600000 in all, far over the limit of
            // 100000, so the failure comes before the commit could succeed.
            for (int i = 0; i < 100000; ++i) {
                out.WriteLine("a line of the new output");
            }
            out.Commit();
        } catch (const OutputError& e) {
            // By now unwinding has destroyed the writer and with it the temporary, which matters
            // because _exit below runs no destructors. Without an exception code stays 1.
            code = e.reason() == std::strerror(EFBIG) ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Must come before the exit status is read, which has a meaning only if the child ended
    // normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(path), "original\r\n");
    EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});
}

// Devices are written directly: never renamed over, which would replace the
// device node itself.
TEST_P(LineWriterTest, FullDeviceIsAnErrorAndStaysADevice) {
    // Either WriteLine or Commit may report the full device, depending on when the buffer is
    // written, so the flag covers both.
    bool failed = false;
    try {
        LineWriter out("/dev/full", LineEnd::CrLf);
        EXPECT_TRUE(out.temp_path().empty());
        out.WriteLine("line");
        out.Commit();
    } catch (const OutputError& e) {
        failed = true;
        EXPECT_EQ(e.path(), "/dev/full");
        EXPECT_EQ(e.reason(), std::strerror(ENOSPC));
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_P(LineWriterTest, NullDeviceTakesEverything) {
    LineWriter out("/dev/null", LineEnd::CrLf);
    // 100000 lines of 16 bytes make 1600000 bytes, more than the 1 MiB buffer holds, so writing
    // starts before the commit.
    for (int i = 0; i < 100000; ++i) {
        out.WriteLine("discarded line");
    }
    out.Commit();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_P(LineWriterTest, FifoIsWrittenDirectly) {
    const std::string path = Path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = Read(path); });
    std::vector<std::string> lines;
    lines.reserve(30000);
    for (int i = 0; i < 30000; ++i) {
        lines.push_back("fifo line " + std::to_string(i));
    }
    {
        // The inner block ends the writer's life before the join. The reader finishes only when
        // the write end is closed, so joining with it still open would hang.
        LineWriter out(path, LineEnd::CrLf);
        for (const auto& line : lines) {
            out.WriteLine(line);
        }
        out.Commit();
    }
    reader.join();
    EXPECT_EQ(received, Joined(lines, "\r\n"));
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_EQ(Names(), std::set<std::string>{"fifo"});
}

TEST_P(LineWriterTest, SymlinkIsWrittenThrough) {
    fs::create_directory(Path("sub"));
    const std::string real = Write("sub/real.txt", "old\r\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // The order counts: chained leads to relative, which the row before has created. A relative
    // target is resolved from the folder of the link.
    const struct {
        const char* link;
        std::string to;
    } table[] = {
        {"absolute", real},
        {"relative", "sub/real.txt"},
        {"chained", "relative"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.link);
        fs::create_symlink(row.to, Path(row.link));
        LineWriter out(Path(row.link), LineEnd::CrLf);
        if (Nameless()) {
            EXPECT_EQ(test_support::NamelessFilesIn(::getpid(), Path("sub")).size(), 1U);
        } else {
            // The temporary lies beside the real file, not beside the link, so the rename stays in
            // one folder and replaces the file, leaving the link alone.
            EXPECT_EQ(fs::path(out.temp_path()).parent_path(), fs::path(Path("sub")));
        }
        out.WriteLine(row.link);
        out.Commit();
        EXPECT_TRUE(fs::is_symlink(Path(row.link)));
        EXPECT_EQ(Read(real), std::string(row.link) + "\r\n");
        EXPECT_EQ(ModeOf(real), 0640U);
    }
    EXPECT_EQ(Names(Path("sub")), std::set<std::string>{"real.txt"});

    fs::create_symlink("sub/made.txt", Path("dangling"));
    LineWriter out(Path("dangling"), LineEnd::CrLf);
    out.WriteLine("made");
    out.Commit();
    EXPECT_TRUE(fs::is_symlink(Path("dangling")));
    EXPECT_EQ(Read(Path("sub/made.txt")), "made\r\n");
}

TEST_P(LineWriterTest, SymlinkLoopIsRefused) {
    fs::create_symlink("b", Path("a"));
    fs::create_symlink("a", Path("b"));
    try {
        LineWriter out(Path("a"), LineEnd::CrLf);
        ADD_FAILURE() << "no OutputError";
    } catch (const OutputError& e) {
        EXPECT_EQ(e.reason(), std::strerror(ELOOP));
    }
}

// A folder that may be written and searched but not listed: the writer
// holds it by a bare path descriptor and still creates, renames and cleans up
// (only the folder's own sync is not possible there).
TEST_P(LineWriterTest, FolderThatMayNotBeListedStillWorks) {
    fs::create_directory(Path("drop"));
    const std::string existing = Write("drop/old.txt", "old\n");
    ASSERT_EQ(::chmod(existing.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(Path("drop").c_str(), 0333), 0);
    const int code = AsUnprivilegedUser([&] {
        try {
            for (const std::string& path : {Path("drop/new.txt"), existing}) {
                LineWriter out(path, LineEnd::Lf);
                out.WriteLine("fresh");
                out.Commit();
            }
            // Destroyed uncommitted at the end of the try block, still under the restricted
            // rights, so removing the temporary must work there too.
            LineWriter dropped(Path("drop/dropped.txt"), LineEnd::Lf);
            dropped.WriteLine("never committed");
        } catch (const OutputError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Names has to list the folder, which mode 0333 denies to its owner unless that is root.
    ASSERT_EQ(::chmod(Path("drop").c_str(), 0755), 0);
    EXPECT_EQ(Read(Path("drop/new.txt")), "fresh\n");
    EXPECT_EQ(Read(existing), "fresh\n");
    EXPECT_EQ(Names(Path("drop")), (std::set<std::string>{"new.txt", "old.txt"}));
}

// The command line learns the line end from its first input only after the
// output is open: the lines written from then on take the new one.
TEST_P(LineWriterTest, LineEndMayChangeBeforeTheLines) {
    LineWriter out(Path("out.txt"), LineEnd::Lf);
    out.SetLineEnd(LineEnd::CrLf);
    out.WriteLine("a");
    out.WriteLine("b");
    out.Commit();
    EXPECT_EQ(Read(Path("out.txt")), "a\r\nb\r\n");
}

// A stand-in descriptor is refused by every name that leads to it, and only
// it: /dev/null by its own name is a device like any other.
TEST_P(LineWriterTest, PathsToAStandInDescriptorAreRefused) {
    fs::create_symlink("/dev/stdout", Path("link"));
    // Redirecting descriptor 1 and marking it change the whole process, so this happens in a
    // child.
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        MarkStandInDescriptor(STDOUT_FILENO);
        // Each failure sets its own bit, so the exit status tells which went wrong: 1 opened, 2
        // wrong reason, 4 name not recognised, 8 another path recognised, 16 /dev/null refused.
        int code = 0;
        for (const std::string& path : std::vector<std::string>{"/dev/stdout", "/dev/fd/1",
                                                                "/proc/self/fd/1", Path("link")}) {
            try {
                LineWriter out(path, LineEnd::Lf);
                code |= 1;
            } catch (const OutputError& e) {
                code |= e.reason() == std::strerror(EBADF) ? 0 : 2;
            }
            code |= NamesStandInDescriptor(path) ? 0 : 4;
        }
        // Descriptor 1 points at /dev/null here, yet the name /dev/null does not go through the
        // descriptor and must stay usable.
        code |= NamesStandInDescriptor("/dev/stdin") || NamesStandInDescriptor("/dev/null") ? 8 : 0;
        try {
            LineWriter out("/dev/null", LineEnd::Lf);
            out.WriteLine("discarded");
            out.Commit();
        } catch (const OutputError&) {
            code |= 16;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Names(), std::set<std::string>{"link"});
}

// Standard output: written directly; a closed pipe is an error, not a crash.
class StandardOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Text still buffered in stdout would otherwise land in the pipe and be read as the
        // writer's output.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ASSERT_GE(saved_, 0);
        ASSERT_EQ(::pipe(ends_), 0);
        // Once the second descriptor is closed below, descriptor 1 is the pipe's only write end,
        // so replacing it later gives the reader its end of file.
        ASSERT_GE(::dup2(ends_[1], STDOUT_FILENO), 0);
        ::close(ends_[1]);
    }
    void TearDown() override {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // ClosedPipeIsAnOutputError closes this end itself and sets -1, so it is not closed twice.
        if (ends_[0] >= 0) {
            ::close(ends_[0]);
        }
    }
    int saved_ = -1;
    int ends_[2] = {-1, -1};
};

TEST_F(StandardOutputTest, WritesToFileDescriptorOne) {
    {
        LineWriter out = LineWriter::ToStandardOutput(LineEnd::Lf);
        EXPECT_TRUE(out.temp_path().empty());
        out.WriteLine("one");
        out.WriteLine("");
        out.WriteLine("three");
        out.Commit();
    }
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);  // never closed by the writer
    ::dup2(saved_, STDOUT_FILENO);                   // the pipe's only writer is gone now
    std::string got;
    char chunk[256];
    // Runs until read returns 0 at the end of the pipe. The 11 bytes fit into the pipe, so no
    // reading thread is needed while the writer works.
    for (ssize_t n; (n = ::read(ends_[0], chunk, sizeof chunk)) > 0;) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "one\n\nthree\n");
}

TEST_F(StandardOutputTest, ClosedPipeIsAnOutputError) {
    ::close(ends_[0]);
    ends_[0] = -1;
    // By default SIGPIPE would end the process at the write; ignored, the write fails with EPIPE
    // instead. The previous handler is put back because it is shared with other tests.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    bool failed = false;
    try {
        LineWriter out = LineWriter::ToStandardOutput(LineEnd::CrLf);
        out.WriteLine("nobody reads this");
        out.Commit();
    } catch (const OutputError& e) {
        failed = true;
        EXPECT_EQ(e.reason(), std::strerror(EPIPE));
    }
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace brisk
