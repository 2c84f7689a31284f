// The output writer against a hostile review, through the real brisk-dedupe
// binary and through the window's engine path: links and other users' files
// in sticky world-writable folders (the kernel's fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos), paths to closed standard
// descriptors, /dev/stdout into a pipe or a terminal, a folder moved during
// the run, a folder sync that fails after the rename, extended attributes
// and hard links of a replaced file.
//
// The cases that need root set the kernel settings they test, restore them
// afterwards, and skip themselves when not root. Where the kernel can answer
// the same question (would an open of this path be allowed?), its answer is
// checked beside ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "support/temporary_output.h"
#include "support/unprivileged.h"
#include "word_input/mod_general.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"

namespace {

using namespace brisk::reliability;
using brisk::testing_support::AsUnprivilegedUser;

constexpr uid_t kNobody = 65534;
const std::string kInput = "pear\r\napple\r\npear\r\nfig\r\n";

// The output of kInput, alphabetised, from the command line and from the
// window (where the final line end begins an empty last line).
std::string Expected(bool window = false) {
    return window ? ModelOutput(kInput, false) : ModelOutput(kInput, false, "\r\n", true);
}

// The names in a folder, sorted, hidden ones included.
std::vector<std::string> NamesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Reason(int error) {
    return std::strerror(error);
}

std::string ErrorLine(const std::string& path, int error) {
    return "brisk-dedupe: " + path + ": " + Reason(error) + "\n";
}

// The window's path through the engine into `out`: the error's reason, or
// "" when the output was written.
std::string WindowRun(const fs::path& in, const fs::path& out) {
    auto text = brisk::ReadTextFile(in.string());
    brisk::WordList words;
    brisk::SplitText(text, words, brisk::kCrLf, -1, 0, u"");
    text.reset();
    brisk::modStableQuick::StableSort(words, words.Lower(), words.Upper());
    try {
        brisk::WriteSortedUnique(words, words.Lower(), words.Upper(), out.string());
    } catch (const brisk::OutputError& e) {
        return e.reason();
    }
    return "";
}

// Sets /proc/sys/fs/<name> for the test's lifetime and puts it back after.
// The settings are the whole machine's: a lock that every test process
// takes first (and holds until it ends) keeps two runs of these tests, from
// any build, from changing them under each other.
class KernelSetting {
  public:
    KernelSetting(const std::string& name, int value) : path_("/proc/sys/fs/" + name) {
        static const int lock = [] {
            const int fd = ::open("/tmp/brisk-kernel-settings.lock",
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::flock(fd, LOCK_EX);
            }
            return fd;
        }();
        static_cast<void>(lock);
        const std::string old = ReadFile(path_);
        if (old.empty()) {
            return;
        }
        saved_ = old;
        set_ = Write(std::to_string(value));
    }
    ~KernelSetting() {
        if (saved_) {
            Write(*saved_);
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
    bool set() const { return set_; }

  private:
    bool Write(const std::string& text) const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }
    std::string path_;
    std::optional<std::string> saved_;
    bool set_ = false;
};

#define REQUIRE_ROOT()                                                    \
    do {                                                                  \
        if (::geteuid() != 0) {                                           \
            GTEST_SKIP() << "needs root: another user's links and files"; \
        }                                                                 \
    } while (false)

#define REQUIRE_SETTING(setting)                                              \
    do {                                                                      \
        if (!(setting).set()) {                                               \
            GTEST_SKIP() << "cannot change a kernel setting in /proc/sys/fs"; \
        }                                                                     \
    } while (false)

// A test folder that user 65534 may enter, with a sticky world-writable
// folder "sticky" in it as /tmp is, owned by root.
class StickyFolder {
  public:
    StickyFolder() {
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        fs::create_directory(dir / "sticky");
        Chmod(dir / "sticky", 01777);
        WriteFile(dir / "in.txt", kInput);
    }
    static void Chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); }
    Dir dir;
};

// What the kernel says to following the link at `path`: 0, or its error
// (ENOENT for a link that may be followed but leads nowhere).
int KernelFollow(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// A link owned by user 65534: planted by that user.
void PlantLink(const fs::path& to, const fs::path& at) {
    ASSERT_EQ(AsUnprivilegedUser([&] { return ::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1; }),
              0);
}

// A link in a sticky world-writable folder, planted there by another user,
// is not followed by root: not to an existing file, not to a missing one.
// Both the command line and the window say "Permission denied", naming the
// path, and change nothing, before any work.
TEST(OutputSecurity, PlantedLinkInStickyFolderIsRefused) {
    REQUIRE_ROOT();
    const KernelSetting symlinks("protected_symlinks", 1);
    REQUIRE_SETTING(symlinks);
    const StickyFolder f;
    const Dir& dir = f.dir;
    WriteFile(dir / "private.txt", "root's secret\r\n");
    StickyFolder::Chmod(dir / "private.txt", 0600);
    PlantLink(dir / "private.txt", dir / "sticky" / "to-existing");
    PlantLink(dir / "made.txt", dir / "sticky" / "to-missing");
    const Fingerprint secret = FingerprintOf(dir / "private.txt");
    const std::vector<std::string> sticky = NamesOf(dir / "sticky");

    for (const char* link : {"to-existing", "to-missing"}) {
        SCOPED_TRACE(link);
        const fs::path path = dir / "sticky" / link;
        ASSERT_EQ(KernelFollow(path), EACCES) << "the kernel itself would follow the link";
        const RunResult r = RunDedupe(RunOptions({(dir / "in.txt").string(), "-o", path.string()}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, ErrorLine(path.string(), EACCES));
        EXPECT_EQ(WindowRun(dir / "in.txt", path), Reason(EACCES));
        EXPECT_EQ(FingerprintOf(dir / "private.txt"), secret);
        EXPECT_FALSE(fs::exists(dir / "made.txt"));
        EXPECT_EQ(NamesOf(dir / "sticky"), sticky);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "private.txt", "sticky"}));
    }
}

// The links that the kernel follows keep working: one's own link in a
// sticky folder, another user's link in a folder that is not sticky or that
// the link's owner owns, and any link once fs.protected_symlinks is 0.
TEST(OutputSecurity, LinksTheKernelFollowsAreFollowed) {
    REQUIRE_ROOT();
    const struct {
        const char* name;
        bool plantedByNobody;
        mode_t folderMode;
        bool folderOwnedByNobody;
        int protection;
    } table[] = {
        {"own link, sticky folder", false, 01777, false, 1},
        {"other's link, plain world-writable folder", true, 0777, false, 1},
        {"other's link, sticky folder of that user", true, 01777, true, 1},
        {"other's link, sticky folder, protection off", true, 01777, false, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const KernelSetting symlinks("protected_symlinks", row.protection);
        REQUIRE_SETTING(symlinks);
        for (const bool window : {false, true}) {
            SCOPED_TRACE(window ? "window" : "command line");
            const StickyFolder f;
            const Dir& dir = f.dir;
            const fs::path folder = dir / "sticky";
            StickyFolder::Chmod(folder, row.folderMode);
            if (row.folderOwnedByNobody) {
                ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
            }
            WriteFile(dir / "target.txt", "old\r\n");
            const fs::path link = folder / "link";
            if (row.plantedByNobody) {
                PlantLink(dir / "target.txt", link);
            } else {
                fs::create_symlink(dir / "target.txt", link);
            }
            ASSERT_EQ(KernelFollow(link), 0);
            if (window) {
                EXPECT_EQ(WindowRun(dir / "in.txt", link), "");
            } else {
                const RunResult r =
                    RunDedupe(RunOptions({"-q", (dir / "in.txt").string(), "-o", link.string()}));
                EXPECT_EQ(r.exitCode, 0) << r.err;
            }
            EXPECT_EQ(ReadFile(dir / "target.txt"), Expected(window));
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(NamesOf(folder), std::vector<std::string>{"link"});
        }
    }
}

// An existing file or FIFO of another user in a sticky folder is refused as
// an O_CREAT open of it is (fs.protected_regular, fs.protected_fifos: level 1
// in world-writable folders, level 2 in group-writable ones too); the file
// keeps its contents and its owner. Elsewhere, or when the setting is off,
// it is replaced as before.
TEST(OutputSecurity, AnotherUsersFileInStickyFolderIsRefusedAsTheKernelRefusesIt) {
    REQUIRE_ROOT();
    const struct {
        const char* name;
        const char* setting;
        int level;
        mode_t folderMode;
        uid_t owner;
        bool fifo;
        bool refused;
    } table[] = {
        {"other's file, world-writable, level 1", "protected_regular", 1, 01777, kNobody, false,
         true},
        {"other's file, world-writable, level 0", "protected_regular", 0, 01777, kNobody, false,
         false},
        {"other's file, group-writable, level 1", "protected_regular", 1, 01770, kNobody, false,
         false},
        {"other's file, group-writable, level 2", "protected_regular", 2, 01770, kNobody, false,
         true},
        {"own file, world-writable, level 2", "protected_regular", 2, 01777, 0, false, false},
        {"other's FIFO, world-writable, level 1", "protected_fifos", 1, 01777, kNobody, true, true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const KernelSetting setting(row.setting, row.level);
        REQUIRE_SETTING(setting);
        for (const bool window : {false, true}) {
            SCOPED_TRACE(window ? "window" : "command line");
            const StickyFolder f;
            const Dir& dir = f.dir;
            StickyFolder::Chmod(dir / "sticky", row.folderMode);
            const fs::path file = dir / "sticky" / "theirs.txt";
            if (row.fifo) {
                ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
            } else {
                WriteFile(file, "their words\r\n");
                StickyFolder::Chmod(file, 0666);
            }
            ASSERT_EQ(::chown(file.c_str(), row.owner, row.owner), 0);
            // A reader, so that a FIFO's open cannot wait: if the writer
            // wrongly opens it, it writes into it and the test says so.
            const int reader =
                row.fifo ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            const Fingerprint before = FingerprintOf(file);

            // The kernel's answer to the open of a shell's "> file" (the
            // FIFO's open must not wait for a reader).
            const int probe = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
            const int kernel = probe < 0 ? errno : 0;
            if (probe >= 0) {
                ::close(probe);
            }
            ASSERT_EQ(kernel == EACCES, row.refused) << Reason(kernel);
            if (!row.refused && row.fifo) {
                ::close(reader);
                continue;  // written directly, as the FIFO tests elsewhere show
            }

            if (window) {
                EXPECT_EQ(WindowRun(dir / "in.txt", file), row.refused ? Reason(EACCES) : "");
            } else {
                const RunResult r =
                    RunDedupe(RunOptions({"-q", (dir / "in.txt").string(), "-o", file.string()}));
                EXPECT_EQ(r.exitCode, row.refused ? 1 : 0);
                EXPECT_EQ(r.err, row.refused ? ErrorLine(file.string(), EACCES) : "");
            }
            if (row.refused) {
                EXPECT_EQ(FingerprintOf(file), before);
            } else {
                EXPECT_EQ(ReadFile(file), Expected(window));
            }
            if (reader >= 0) {
                char byte = 0;
                EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written";
                ::close(reader);
            }
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, row.owner);
            EXPECT_EQ(NamesOf(dir / "sticky"), std::vector<std::string>{"theirs.txt"});
        }
    }
}

// A child of our own with chosen standard descriptors (-1 closes one);
// the caller keeps and closes its own.
struct Child {
    pid_t pid = -1;
    int Wait() const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

Child Spawn(std::vector<std::string> argv, int in, int out, int err, bool ignoreHangUp = false) {
    std::vector<char*> cargv;
    for (std::string& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        const int fds[3] = {in, out, err};
        // Out of the way first, so that the dup2 below cannot clobber one.
        int moved[3];
        for (int i = 0; i < 3; ++i) {
            moved[i] = fds[i] < 0 ? -1 : ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
        }
        for (int i = 0; i < 3; ++i) {
            if (moved[i] < 0) {
                ::close(i);
            } else {
                ::dup2(moved[i], i);
            }
        }
        if (ignoreHangUp) {
            std::signal(SIGHUP, SIG_IGN);  // as nohup(1) does
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return child;
}

std::string ReadAll(int fd) {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// /dev/stdin and its kin while standard input is closed: brisk-dedupe holds
// /dev/null in its place, and reading that would give an empty list and an
// empty output with exit 0. It is an error, and the output stays.
TEST(OutputSecurity, InputPathToClosedStandardInputIsAnError) {
    const Dir dir;
    WriteFile(dir / "out.txt", "earlier\r\n");
    fs::create_symlink("/dev/stdin", dir / "link-to-stdin");
    const Fingerprint out = FingerprintOf(dir / "out.txt");
    for (const std::string& path : std::vector<std::string>{
             "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", (dir / "link-to-stdin").string()}) {
        SCOPED_TRACE(path);
        const RunResult r =
            RunDedupe(RunOptions({path, "-o", (dir / "out.txt").string()}).Closed(0));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, ErrorLine(path, EBADF));
        EXPECT_EQ(FingerprintOf(dir / "out.txt"), out);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link-to-stdin", "out.txt"}));
    }
    // Open, the same paths read standard input.
    WriteFile(dir / "in.txt", kInput);
    const RunResult r = RunDedupe(
        RunOptions({"-q", "/dev/stdin", "-o", (dir / "out.txt").string()}).Stdin(dir / "in.txt"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), Expected());
}

// /dev/stdout and its kin while standard output is closed would write the
// stand-in /dev/null; it is an error. Open, they write to standard output,
// be it a pipe, a terminal or a file, as `sort -o /dev/stdout` does.
TEST(OutputSecurity, OutputPathToStandardOutput) {
    const Dir dir;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    WriteFile(dir / "in.txt", kInput);
    for (const std::string& path :
         std::vector<std::string>{"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(path);
        const RunResult closed =
            RunDedupe(RunOptions({(dir / "in.txt").string(), "-o", path}).Closed(1));
        EXPECT_EQ(closed.exitCode, 1);
        EXPECT_EQ(closed.err, ErrorLine(path, EBADF));

        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const Child piped = Spawn({BRISK_DEDUPE_PATH, "-q", (dir / "in.txt").string(), "-o", path},
                                  null, ends[1], 2);
        ::close(ends[1]);
        EXPECT_EQ(ReadAll(ends[0]), Expected());
        ::close(ends[0]);
        EXPECT_EQ(piped.Wait(), 0);

        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ASSERT_EQ(::tcgetattr(slave, &raw), 0);
        ::cfmakeraw(&raw);  // bytes through unchanged: no LF to CR LF
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
        const Child terminal =
            Spawn({BRISK_DEDUPE_PATH, "-q", (dir / "in.txt").string(), "-o", path}, null, slave, 2);
        EXPECT_EQ(terminal.Wait(), 0);
        ::close(slave);
        std::string shown;
        char chunk[4096];
        for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) {  // EIO once drained
            shown.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(master);
        EXPECT_EQ(shown, Expected());

        const RunResult file = RunDedupe(RunOptions({"-q", (dir / "in.txt").string(), "-o", path}));
        EXPECT_EQ(file.exitCode, 0) << file.err;
        EXPECT_EQ(file.out, Expected());
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.txt"});
    }
    ::close(null);
}

// The output's folder renamed while the run waits for its input: the
// writer works from the folder's descriptor, so the output is put in place
// in the folder under its new name, and an interrupt removes the temporary
// file from there.
TEST(OutputSecurity, FolderMovedDuringTheRun) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "finished");
        const Dir dir;
        fs::create_directory(dir / "out");
        WriteFile(dir / "out" / "out.txt", "earlier\r\n");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const Child child =
            Spawn({BRISK_DEDUPE_PATH, "-q", "-", "-o", (dir / "out" / "out.txt").string()}, ends[0],
                  null, null);
        ::close(ends[0]);
        ASSERT_EQ(::write(ends[1], kInput.data(), 8), 8);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (brisk::test_support::TemporariesIn(child.pid, dir / "out").empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(brisk::test_support::TemporariesIn(child.pid, dir / "out").size(), 1U)
            << "no temporary file appeared";
        fs::rename(dir / "out", dir / "moved");
        if (interrupted) {
            ::kill(child.pid, SIGTERM);
            EXPECT_EQ(child.Wait(), 128 + SIGTERM);
            ::close(ends[1]);
            EXPECT_EQ(ReadFile(dir / "moved" / "out.txt"), "earlier\r\n");
        } else {
            ASSERT_EQ(::write(ends[1], kInput.data() + 8, kInput.size() - 8),
                      static_cast<ssize_t>(kInput.size() - 8));
            ::close(ends[1]);
            EXPECT_EQ(child.Wait(), 0);
            EXPECT_EQ(ReadFile(dir / "moved" / "out.txt"), Expected());
        }
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"moved"});
        EXPECT_EQ(NamesOf(dir / "moved"), std::vector<std::string>{"out.txt"});
    }
    ::close(null);
}

// A run under nohup (SIGHUP ignored when it starts) survives a hang-up and
// finishes; one that does not is ended by it and leaves no temporary file.
TEST(OutputSecurity, HangUpEndsARunUnlessItIsIgnored) {
    // A write into the pipe of a child that is gone must not end the test.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const bool nohup : {true, false}) {
        SCOPED_TRACE(nohup ? "under nohup" : "plain");
        const Dir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const Child child = Spawn({BRISK_DEDUPE_PATH, "-q", "-", "-o", (dir / "out.txt").string()},
                                  ends[0], null, null, nohup);
        ::close(ends[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (brisk::test_support::TemporariesIn(child.pid, dir.path()).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(brisk::test_support::TemporariesIn(child.pid, dir.path()).size(), 1U)
            << "no temporary file appeared";
        ::kill(child.pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool written =
            ::write(ends[1], kInput.data(), kInput.size()) == static_cast<ssize_t>(kInput.size());
        ::close(ends[1]);
        if (nohup) {
            EXPECT_TRUE(written);
            EXPECT_EQ(child.Wait(), 0);
            EXPECT_EQ(ReadFile(dir / "out.txt"), Expected());
            EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.txt"});
        } else {
            EXPECT_EQ(child.Wait(), 128 + SIGHUP);
            EXPECT_TRUE(dir.Names().empty());
        }
    }
    ::close(null);
    std::signal(SIGPIPE, previous);
}

// A failed sync, made by strace's fault injection. The first fsync is the
// temporary file's: it fails before the rename, and the earlier output
// stays. The second is the folder's, after the rename: the new output is in
// place, and the run says so, failing all the same (exit 1), since the
// rename may not survive a crash.
TEST(OutputSecurity, FailedSyncSaysWhereTheOutputStands) {
    if (::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const struct {
        int when;
        bool replaced;
    } table[] = {{1, false}, {2, true}};
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const auto& row : table) {
        SCOPED_TRACE(row.replaced ? "the folder's sync" : "the file's sync");
        const Dir dir;
        WriteFile(dir / "in.txt", kInput);
        WriteFile(dir / "out.txt", "earlier\r\n");
        const std::string out = (dir / "out.txt").string();
        int errPipe[2];
        ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        // LeakSanitizer cannot work under ptrace: off for a sanitizer build.
        const Child child = Spawn(
            {"/usr/bin/strace", "-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
             "trace=fsync", "-e", "inject=fsync:error=EIO:when=" + std::to_string(row.when),
             BRISK_DEDUPE_PATH, "-q", (dir / "in.txt").string(), "-o", out},
            null, 1, errPipe[1]);
        ::close(errPipe[1]);
        const std::string err = ReadAll(errPipe[0]);
        ::close(errPipe[0]);
        EXPECT_EQ(child.Wait(), 1);
        if (row.replaced) {
            EXPECT_EQ(err, "brisk-dedupe: " + out +
                               ": the new output is in place, but its durability is not "
                               "confirmed: syncing its folder failed: " +
                               Reason(EIO) + "\n");
            EXPECT_EQ(ReadFile(out), Expected());
        } else {
            EXPECT_EQ(err, ErrorLine(out, EIO));
            EXPECT_EQ(ReadFile(out), "earlier\r\n");
        }
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
    }
    ::close(null);
}

std::map<std::string, std::string> Attributes(const fs::path& p) {
    std::map<std::string, std::string> all;
    std::string names(65536, '\0');
    const ssize_t size = ::llistxattr(p.c_str(), names.data(), names.size());
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value(65536, '\0');
        const ssize_t n = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
        value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        all[name] = value;
    }
    return all;
}

// An access ACL in the kernel's xattr form: version 2, then entries of
// (tag, permissions, id), as setfacl would write it.
std::string AclXattr(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return bytes;
}

// ACL tags and the "no id" of the owner, group, mask and other entries.
constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20, kNoId = 0xFFFFFFFF;

// A replaced file keeps its extended attributes, its ACL included, as a
// careful editor's atomic save does; one without an ACL gets none from its
// folder's default ACL. A file with another hard link gets a new inode: the
// other name keeps the old text.
TEST(OutputSecurity, ReplacedFileKeepsItsAttributesButNotItsOtherLinks) {
    const std::string acl = AclXattr({{kUserObj, 6, kNoId},
                                      {kUser, 6, kNobody},
                                      {kGroupObj, 4, kNoId},
                                      {kMask, 6, kNoId},
                                      {kOther, 0, kNoId}});
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window" : "command line");
        const Dir dir;
        WriteFile(dir / "in.txt", kInput);
        const fs::path out = dir / "out.txt";
        WriteFile(out, "old\r\n");
        StickyFolder::Chmod(out, 0640);
        if (::setxattr(out.c_str(), "user.origin", "list 7", 6, 0) != 0) {
            GTEST_SKIP() << "no user extended attributes here: " << Reason(errno);
        }
        if (::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            GTEST_SKIP() << "no ACLs here: " << Reason(errno);
        }
        // A folder default ACL, which new files take, and a file without one.
        fs::create_directory(dir / "shared");
        const std::string inherited = AclXattr({{kUserObj, 7, kNoId},
                                                {kUser, 7, kNobody},
                                                {kGroupObj, 5, kNoId},
                                                {kMask, 7, kNoId},
                                                {kOther, 5, kNoId}});
        ASSERT_EQ(::setxattr((dir / "shared").c_str(), "system.posix_acl_default", inherited.data(),
                             inherited.size(), 0),
                  0);
        const fs::path plain = dir / "plain.txt";
        WriteFile(plain, "old\r\n");
        StickyFolder::Chmod(plain, 0644);
        fs::rename(plain, dir / "shared" / "plain.txt");
        const fs::path plainOut = dir / "shared" / "plain.txt";
        // A second name of out.txt.
        fs::create_hard_link(out, dir / "other-name.txt");

        const auto attributes = Attributes(out);
        const auto plainAttributes = Attributes(plainOut);
        ASSERT_EQ(plainAttributes.count("system.posix_acl_access"), 0U);
        const Fingerprint before = FingerprintOf(out);
        for (const fs::path& target : {out, plainOut}) {
            if (window) {
                EXPECT_EQ(WindowRun(dir / "in.txt", target), "");
            } else {
                const RunResult r =
                    RunDedupe(RunOptions({"-q", (dir / "in.txt").string(), "-o", target.string()}));
                EXPECT_EQ(r.exitCode, 0) << r.err;
            }
            EXPECT_EQ(ReadFile(target), Expected(window));
        }
        EXPECT_EQ(Attributes(out), attributes);
        EXPECT_EQ(FingerprintOf(out).mode, before.mode);
        EXPECT_EQ(Attributes(plainOut), plainAttributes);
        EXPECT_EQ(FingerprintOf(plainOut).mode & 07777, 0644U);

        EXPECT_NE(FingerprintOf(out).inode, before.inode);
        EXPECT_EQ(ReadFile(dir / "other-name.txt"), "old\r\n");
    }
    // Said where a user of `sort -o` looks for it.
    const RunResult help = RunDedupe(RunOptions({"--help"}));
    EXPECT_NE(help.out.find("so other hard links"), std::string::npos);
    EXPECT_NE(ReadFile(BRISK_SOURCE_DIR "/cli/brisk-dedupe.1").find("so other hard links"),
              std::string::npos);
}

}  // namespace
