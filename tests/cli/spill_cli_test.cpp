// brisk-dedupe over its memory limit, through the real binary: a tiny
// --memory, at which the table spills to the temporary folder, against the
// in-memory run (output, removed occurrences and figures; sorted, -k, -c,
// --by-count, -x, --intersect, -D; several thread counts; files, standard
// input, FIFOs, several inputs, a stream before files); the faults of the
// temporary folder (missing, read-only, too small, filling up) and signals
// in each phase, after which no file may be left behind and the output must
// be as it was; the progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/sanitizers.h"
#include "support/temporary_output.h"

namespace {

namespace fs = std::filesystem;

using brisk::test_support::ReadFile;
using brisk::test_support::Wait;
using brisk::test_support::WriteFile;
using Dir = brisk::test_support::TempDir;
using Result = brisk::test_support::ChildResult;

// Starts `argv` with standard input from `stdinFd` (or /dev/null), standard
// output and error into files or onto the descriptors given.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, const fs::path& out,
            const fs::path& err, int stdoutFd = -1, int stderrFd = -1) {
    brisk::test_support::ChildStdio io;
    io.stdinFd = stdinFd;
    io.stdoutFile = out;
    io.stdoutFd = stdoutFd;
    io.stderrFile = err;
    io.stderrFd = stderrFd;
    return brisk::test_support::SpawnChild(argv, io);
}

std::vector<std::string> Brisk(std::vector<std::string> args) {
    args.insert(args.begin(), BRISK_DEDUPE_PATH);
    return args;
}

Result RunBrisk(const std::vector<std::string>& args, int stdinFd = -1) {
    brisk::test_support::ChildStdio io;
    io.stdinFd = stdinFd;
    return brisk::test_support::RunChild(Brisk(args), io);
}

// Writes `bytes` to a new pipe from a thread, then closes it (at once, after
// `closeAfter`, or never while it lives); the read end is returned.
struct Feeder {
    int readEnd = -1;
    std::thread thread;
    explicit Feeder(std::string bytes, bool keepOpen = false,
                    std::chrono::milliseconds closeAfter = {}) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
        thread = std::thread([this, bytes = std::move(bytes), keepOpen, closeAfter] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(writeEnd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(closeAfter);
            if (!keepOpen) {
                ::close(writeEnd);
                writeEnd = -1;
            }
        });
    }
    ~Feeder() {
        if (thread.joinable()) {
            thread.join();
        }
        if (writeEnd >= 0) {
            ::close(writeEnd);
        }
        ::close(readEnd);
    }
    int writeEnd = -1;
};

using brisk::test_support::UnderAddressSanitizer;

// Heavily duplicated lines of every byte but LF, some CR LF ends.
std::string MakeList(std::uint32_t seed, std::size_t lines, std::size_t distinct, bool crlf) {
    std::mt19937 random(seed);
    std::vector<std::string> words(distinct);
    for (std::string& w : words) {
        w.resize(random() % 24);
        for (char& c : w) {
            do {
                c = static_cast<char>(random() % 256);
            } while (c == '\n' || c == '\r');
        }
    }
    std::string bytes;
    for (std::size_t i = 0; i < lines; ++i) {
        bytes += words[random() % (1 + random() % distinct)];
        bytes += crlf ? "\r\n" : "\n";
    }
    return bytes;
}

// The figures without the time.
std::string Figures(const std::string& err) {
    return std::regex_replace(err, std::regex("removed in [0-9.]+ secs"), "removed in X secs");
}

// The --timings line of a run that spilled names its partitions.
bool Partitioned(const std::string& err) {
    return err.find(" partitions, ") != std::string::npos;
}

TEST(SpillCli, MatchesTheInMemoryRun) {
    const Dir dir;
    const Dir temp;
    const std::string lf = MakeList(1, 60000, 9000, false);
    const std::string crlf = MakeList(2, 40000, 30000, true);
    WriteFile(dir / "lf.txt", lf);
    WriteFile(dir / "crlf.txt", crlf);
    const std::string lfPath = (dir / "lf.txt").string();
    const std::string crlfPath = (dir / "crlf.txt").string();
    const std::string tempOption = "-T" + temp.path().string();
    // Lists to exclude and to intersect with: some lines of each input.
    WriteFile(dir / "x.txt", lf.substr(0, 20000) + crlf.substr(0, 30000));
    WriteFile(dir / "i.txt", lf.substr(30000, 40000) + crlf.substr(20000, 60000));
    const std::string x = (dir / "x.txt").string();
    const std::string i = (dir / "i.txt").string();
    const std::string dups = (dir / "dups.txt").string();
    const std::vector<std::vector<std::string>> modes = {{},
                                                         {"-k"},
                                                         {"-c"},
                                                         {"--by-count"},
                                                         {"-c", "--by-count"},
                                                         {"-k", "-c", "--crlf"},
                                                         {"--collate=cp1252"},
                                                         {"-k", "-D", dups},
                                                         {"-D", dups, "-x", x},
                                                         {"-k", "--intersect", i, "-x", x},
                                                         {"-c", "--intersect", i, "-D", dups}};
    for (const std::vector<std::string>& mode : modes) {
        std::string name = "sorted";
        for (const std::string& option : mode) {
            name += " " + option;
        }
        // In memory: the files, one after the other.
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--timings", lfPath, crlfPath});
        const Result expected = RunBrisk(args);
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        ASSERT_FALSE(Partitioned(expected.err));
        const bool removed = std::find(mode.begin(), mode.end(), "-D") != mode.end();
        const std::string expectedRemoved = removed ? ReadFile(dups) : "";
        for (const char* threads : {"-j1", "-j2", "-j4"}) {
            SCOPED_TRACE(name + " " + threads);
            auto spill = [&](std::vector<std::string> inputs, int stdinFd = -1) {
                std::vector<std::string> a = mode;
                a.insert(a.end(), {"--timings", "--memory=1M", threads, tempOption});
                a.insert(a.end(), inputs.begin(), inputs.end());
                const Result r = RunBrisk(a, stdinFd);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_TRUE(Partitioned(r.err)) << r.err;
                EXPECT_TRUE(r.out == expected.out) << "output differs";
                if (removed) {
                    EXPECT_TRUE(ReadFile(dups) == expectedRemoved) << "removed occurrences differ";
                }
                const std::string want = Figures(expected.err);
                EXPECT_EQ(Figures(r.err).substr(0, want.find("Timings")),
                          want.substr(0, want.find("Timings")));
                EXPECT_EQ(temp.Names(), std::vector<std::string>{});
            };
            spill({lfPath, crlfPath});
            {
                const Feeder feeder(lf + crlf.substr(0, 0));
                // Standard input first, then a file: each cut at its own end.
                spill({"-", crlfPath}, feeder.readEnd);
            }
            {
                const fs::path fifo = dir / "fifo";
                fs::remove(fifo);
                ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                std::thread writer([&] { WriteFile(fifo, crlf); });
                spill({lfPath, fifo.string()});
                writer.join();
            }
        }
    }
}

// The fault cases: an earlier output that must stay, a temporary folder
// that must end empty.
struct FaultRun {
    Dir dir;
    fs::path out = dir / "out.txt";
    FaultRun() { WriteFile(out, "earlier\n"); }
    void ExpectNothingLeft(const fs::path& temp) const {
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.txt"})
            << "a file left beside the output";
        EXPECT_TRUE(ReadFile(out) == "earlier\n") << "the output was changed";
        EXPECT_TRUE(fs::is_empty(temp)) << "a file left in " << temp;
    }
};

TEST(SpillCli, TemporaryFolderFaults) {
    const Dir data;
    WriteFile(data / "in.txt", MakeList(3, 100000, 80000, false));
    const std::string in = (data / "in.txt").string();
    {
        const FaultRun f;
        const Result r =
            RunBrisk({"--memory=1M", "-T", "/nonexistent/spill", in, "-o", f.out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err,
                  "brisk-dedupe: /nonexistent/spill: there is no such folder for the temporary "
                  "files (No such file or directory); choose another with -T or TMPDIR\n");
        EXPECT_TRUE(ReadFile(f.out) == "earlier\n") << "the output was changed";
        EXPECT_EQ(f.dir.Names(), std::vector<std::string>{"out.txt"});
    }
    if (::geteuid() != 0) {
        // Without root: a folder without write permission, then no tmpfs.
        const FaultRun f;
        const Dir readOnly;
        fs::permissions(readOnly.path(), fs::perms::owner_read | fs::perms::owner_exec);
        const Result r =
            RunBrisk({"--memory=1M", "-T", readOnly.path().string(), in, "-o", f.out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: " + readOnly.path().string() +
                             ": no temporary file can be made in this folder (Permission denied); "
                             "choose another with -T or TMPDIR\n");
        f.ExpectNothingLeft(readOnly.path());
        GTEST_SKIP() << "a read-only or full file system needs a tmpfs mount (root)";
    }
    struct Case {
        const char* name;
        unsigned long flags;
        std::string options;
        std::string message;  // a pattern of what follows "brisk-dedupe: FOLDER: "
    };
    // The runs take about what the distinct lines do: a quarter of them
    // fills the folder part way through.
    const std::string quarter = "size=" + std::to_string(fs::file_size(in) / 4096) + "k";
    const Case cases[] = {
        {"read-only", MS_RDONLY, "size=4m",
         "no temporary file can be made in this folder \\(Read-only file system\\); choose "
         "another with -T or TMPDIR\n"},
        {"too small", 0, "size=16k", "No space left on device\n"},
        {"fills up", 0, quarter, "No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FaultRun f;
        const Dir mountPoint;
        ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", c.flags, c.options.c_str()),
                  0);
        const Result r =
            RunBrisk({"--memory=1M", "-T", mountPoint.path().string(), in, "-o", f.out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex("brisk-dedupe: " + mountPoint.path().string() + ": " + c.message)))
            << r.err;
        f.ExpectNothingLeft(mountPoint.path());
        ASSERT_EQ(::umount(mountPoint.path().c_str()), 0);
    }
}

// strace holds a run in one phase, by delaying the first call of a system
// call there, and makes the temporary folder refuse nameless files.
bool CanTrace() {
    static const bool yes = std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
    return yes;
}

std::vector<std::string> Traced(std::vector<std::string> strace, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                     // LeakSanitizer cannot run under a tracer.
                                     "-E", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), strace.begin(), strace.end());
    argv.push_back("--");
    argv.push_back(BRISK_DEDUPE_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The process that strace started, once it runs brisk-dedupe (strace forks
// test children of its own first), or -1.
pid_t TracedChild(pid_t strace) {
    std::ifstream in("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) +
                     "/children");
    for (pid_t child = -1; in >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (comm >> name && name == "brisk-dedupe") {
            return child;
        }
    }
    return -1;
}

// The number of the system call the process's main thread is in, or -1.
long SystemCallOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// The modes of the files that the process holds open in `folder`.
std::vector<mode_t> OpenFilesIn(pid_t pid, const fs::path& folder) {
    std::vector<mode_t> modes;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(it->path(), unreadable);
        struct stat st {};
        if (!unreadable && target.parent_path() == folder && ::stat(it->path().c_str(), &st) == 0) {
            modes.push_back(st.st_mode & 07777);
        }
    }
    return modes;
}

template <class Condition>
bool WaitFor(Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// SIGINT, SIGTERM and SIGHUP in each phase of a partitioned run, after the
// output's temporary file has been created beside it:
//  - reading: the table has spilled, the second input, standard input, is
//    still open;
//  - spilling: the first write of a run (strace delays it);
//  - merging: the first write of the output (strace delays it).
// Each ends the run with 128 + the signal, the earlier output as it was,
// nothing beside it and nothing in the temporary folder; while reading
// also when the folder refuses nameless files, so that the file is named
// there for a moment. While held, the temporary file is open, nameless and
// mode 0600.
TEST(SpillCli, SignalInEachPhaseLeavesNothingBehind) {
    const Dir data;
    const std::string list = MakeList(4, 400000, 400000, false);  // output > one write
    WriteFile(data / "in.txt", list);
    const std::string in = (data / "in.txt").string();
    const Dir temp;
    const std::string tempOption = "-T" + temp.path().string();
    // Delays of the held call: long enough to see it held, short enough for
    // the suite.
    const std::string hold = ":delay_enter=500000:when=1";
    struct Phase {
        const char* name;
        std::vector<std::string> strace;
        bool fromStandardInput;
        std::vector<long> heldIn;  // the system calls it is held in
    };
    const std::vector<Phase> phases = {
        // The reader's thread waits in read, the others for its blocks.
        {"reading", {}, true, {0, 202}},
        {"reading, named temporary file",
         {"-P", temp.path().string(), "-e", "inject=openat:error=EOPNOTSUPP:when=1"},
         true,
         {0, 202}},
        {"spilling", {"-e", "inject=pwrite64" + hold}, false, {18}},
        {"merging", {"-e", "inject=write" + hold}, false, {1}},
    };
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } const umask;
    std::string untraced;  // the phases that need strace, when it cannot trace
    for (const Phase& phase : phases) {
        // Held by standard input alone, a run needs no tracer.
        const bool traced = !phase.strace.empty();
        // AddressSanitizer's runtime writes to a pipe of its own early in a
        // run, which takes the delay meant for the output's first write.
        if (std::string(phase.name) == "merging" && UnderAddressSanitizer()) {
            continue;
        }
        if (traced && !CanTrace()) {
            untraced += untraced.empty() ? phase.name : std::string(", ") + phase.name;
            continue;
        }
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(phase.name) + ", " + strsignal(sig));
            const FaultRun f;
            // A line that fits in the pipe, and more still to come.
            const Feeder feeder("more\n", true);
            std::vector<std::string> args = {"--memory=1M", "-j2", tempOption, in};
            if (phase.fromStandardInput) {
                args.push_back("-");
            }
            args.insert(args.end(), {"-o", f.out.string()});
            const Dir capture;
            const pid_t started = Spawn(traced ? Traced(phase.strace, args) : Brisk(args),
                                        phase.fromStandardInput ? feeder.readEnd : -1,
                                        capture / "out", capture / "err");
            pid_t pid = traced ? -1 : started;
            ASSERT_TRUE(WaitFor([&] { return pid > 0 || (pid = TracedChild(started)) > 0; }));
            // The output's temporary file (nameless, or hidden beside it) is
            // open once the first input is cut.
            EXPECT_TRUE(WaitFor([&] {
                return pid > 0 && brisk::test_support::TemporariesIn(pid, f.dir.path()).size() == 1;
            })) << "no temporary output seen";
            // Held there once the table has spilled (the temporary file is open).
            EXPECT_TRUE(WaitFor([&] {
                const long call = SystemCallOf(pid);
                return std::find(phase.heldIn.begin(), phase.heldIn.end(), call) !=
                           phase.heldIn.end() &&
                       !OpenFilesIn(pid, temp.path()).empty();
            })) << "the phase was not seen held";
            // Meanwhile the temporary file is open, has no name in the folder
            // and is the owner's only, whatever the umask (0 here).
            EXPECT_EQ(OpenFilesIn(pid, temp.path()), std::vector<mode_t>{0600});
            EXPECT_TRUE(fs::is_empty(temp.path()));
            ::kill(pid, sig);
            EXPECT_EQ(Wait(started), 128 + sig) << ReadFile(capture / "err");
            f.ExpectNothingLeft(temp.path());
        }
    }
    if (!untraced.empty()) {
        GTEST_SKIP() << "strace cannot trace here: not run while " << untraced;
    }
}

// On a terminal a run over its limit shows its phase and the share done, and
// erases the line at the end; nothing when standard error is no terminal or
// with -q. The run lasts long enough to be shown: each read of the input is
// delayed (strace), or else the input comes on standard input, held open
// for a while (then no share is known).
TEST(SpillCli, ProgressOnlyOnATerminal) {
    const bool traced = CanTrace();
    const Dir data;
    const std::string list = MakeList(6, 100000, 80000, false);  // several read blocks
    WriteFile(data / "in.txt", list);
    const std::string in = (data / "in.txt").string();
    const Result expected = RunBrisk({"-q", in});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    const Dir temp;
    const std::vector<std::string> slowReads = {"-P", in, "-e", "inject=read:delay_enter=100000"};
    struct Case {
        const char* name;
        bool terminal;
        bool quiet;
    };
    const Case cases[] = {
        {"terminal", true, false}, {"terminal, -q", true, true}, {"no terminal", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-v", "--memory=1M", "-T", temp.path().string(),
                                         traced ? in : "-"};
        if (c.quiet) {
            args.push_back("-q");
        }
        int master = -1;
        int slave = -1;
        if (c.terminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(slave, 0);
        }
        std::string shown;
        std::thread reader([&] {
            char buffer[4096];
            ssize_t n = 0;
            while (master >= 0 && (n = ::read(master, buffer, sizeof buffer)) > 0) {
                shown.append(buffer, static_cast<std::size_t>(n));
            }
        });
        std::optional<Feeder> feeder;
        if (!traced) {
            feeder.emplace(list, false, std::chrono::milliseconds(1600));
        }
        const Dir capture;
        const pid_t started =
            Spawn(traced ? Traced(slowReads, args) : Brisk(args), feeder ? feeder->readEnd : -1,
                  capture / "out", capture / "err", -1, slave);
        const int status = Wait(started);
        if (slave >= 0) {
            ::close(slave);  // the reader sees the end (EIO) once no one holds the terminal
        }
        reader.join();
        if (master >= 0) {
            ::close(master);
        }
        EXPECT_EQ(status, 0) << ReadFile(capture / "err");
        EXPECT_TRUE(ReadFile(capture / "out") == expected.out) << "output differs";
        const std::string err = c.terminal ? shown : ReadFile(capture / "err");
        if (!c.terminal || c.quiet) {
            EXPECT_EQ(err.find("brisk-dedupe: "), std::string::npos) << err;
            EXPECT_EQ(err.find('\r'), std::string::npos) << err;
            continue;
        }
        // Each redraw: back to the start of the line, erase it, the phase and
        // its share when known; at the end the line erased.
        const std::regex redraw(
            R"(\r\x1b\[Kbrisk-dedupe: [|/\\-] (reading|spilling|merging)\.\.\.( +([0-9]+)%)? )");
        std::set<int> shares;
        std::size_t redraws = 0;
        for (std::sregex_iterator it(err.begin(), err.end(), redraw), end; it != end; ++it) {
            ++redraws;
            if ((*it)[3].matched) {
                shares.insert(std::stoi((*it)[3].str()));
            }
        }
        EXPECT_GE(redraws, 2U) << err;
        if (traced) {
            EXPECT_GE(shares.size(), 2U) << "the share did not move: " << err;
            EXPECT_LE(shares.empty() ? 0 : *shares.rbegin(), 100);
        }
        const std::size_t figures = err.find("Lines: ");
        ASSERT_NE(figures, std::string::npos) << err;
        EXPECT_EQ(err.rfind("\r\x1b[K", figures), figures - 4) << "the line was not erased";
    }
}

}  // namespace

namespace {

// A stream first among the inputs, then regular files that pass the limit:
// each is read once, in order, never sought.
TEST(SpillCli, StreamBeforeFilesOverTheLimit) {
    const Dir dir;
    const Dir temp;
    std::string big;
    for (int n = 1; n <= 300000; ++n) {
        big += std::to_string(n) + "\n";
    }
    WriteFile(dir / "big", big);
    const Feeder feeder("x\ny\n");
    const Result r =
        RunBrisk({"-q", "-m", "1M", "-T", temp.path().string(), "-", (dir / "big").string()},
                 feeder.readEnd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 300002);
    EXPECT_EQ(temp.Names(), std::vector<std::string>{});
}

// The default limit keeps within what RLIMIT_AS leaves the process: a list
// whose table would not fit there spills instead of failing.
TEST(SpillCli, DefaultLimitKeepsWithinTheAddressSpaceLimit) {
    if (UnderAddressSanitizer()) {
        GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    }
    const Dir dir;
    const Dir temp;
    std::string list;
    for (std::uint32_t n = 0; n < 3000000; ++n) {
        list += std::to_string(n * 2654435761U) + "\n";
    }
    WriteFile(dir / "in.txt", list);
    const std::string in = (dir / "in.txt").string();
    const Result plain = RunBrisk({"-q", in});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    brisk::test_support::ChildStdio io;
    const Result r = brisk::test_support::RunChild(
        {"/bin/sh", "-c", "ulimit -v 300000 && exec \"$0\" \"$@\"", BRISK_DEDUPE_PATH, "-q",
         "--timings", "-T", temp.path().string(), in},
        io);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == plain.out) << "output differs";
    EXPECT_TRUE(Partitioned(r.err)) << r.err;
}

}  // namespace

namespace {

// The peak resident size in KiB of a brisk-dedupe run whose standard output
// is `outFd`.
long PeakKiB(const std::vector<std::string>& args, int outFd) {
    brisk::test_support::ChildStdio io;
    io.stdoutFd = outFd;
    const pid_t pid = brisk::test_support::SpawnChild(Brisk(args), io);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return usage.ru_maxrss;
}

// A reader slower than the sort (a pipe read only after a pause) costs the
// run no memory: the sorted output waits for it within the room that the
// table's slots gave back, rather than queue the whole output.
TEST(SpillCli, SlowReaderOfTheSortedOutputCostsNoMemory) {
    if (UnderAddressSanitizer()) {
        GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory in the peak";
    }
    // Short lines, with counts: an output near the size of the table.
    const Dir dir;
    std::mt19937 random(5);
    std::string list;
    for (int i = 0; i < 2000000; ++i) {
        for (int c = 0; c < 6; ++c) {
            list += static_cast<char>('a' + random() % 26);
        }
        list += '\n';
    }
    WriteFile(dir / "in.txt", list);
    const std::vector<std::string> args = {"-q", "-c", "-j", "4", (dir / "in.txt").string()};
    const int file = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    const long toFile = PeakKiB(args, file);
    ::close(file);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string piped;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            piped.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const long toSlowPipe = PeakKiB(args, fds[1]);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(piped == ReadFile(dir / "out.txt")) << "output differs";
    EXPECT_LE(toSlowPipe, toFile + 4096) << "peak KiB to a file " << toFile;
}

}  // namespace
