// brisk-dedupe over partitions, through the real binary: a tiny --memory
// against the in-memory run (output and figures; sorted, -k, -c, --by-count;
// several thread counts; files, standard input, FIFOs, several inputs), and
// the faults of
// the temporary folder and of signals in each phase, after which no file may
// be left behind and the output must be as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

using brisk::test_support::ReadFile;
using brisk::test_support::Wait;
using brisk::test_support::WriteFile;
using Dir = brisk::test_support::TempDir;
using Result = brisk::test_support::ChildResult;

// Starts `argv` with standard input from `stdinFd` (or /dev/null) and
// standard output and error into files.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, const fs::path& out,
            const fs::path& err, int stdoutFd = -1) {
    brisk::test_support::ChildStdio io;
    io.stdinFd = stdinFd;
    io.stdoutFile = out;
    io.stdoutFd = stdoutFd;
    io.stderrFile = err;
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

// Writes `bytes` to a new pipe from a thread; the read end is returned.
struct Feeder {
    int readEnd = -1;
    std::thread thread;
    explicit Feeder(std::string bytes, bool keepOpen = false) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
        thread = std::thread([this, bytes = std::move(bytes), keepOpen] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(writeEnd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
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

// The --timings line of a partitioned run names its partitions.
bool Partitioned(const std::string& err) {
    return err.find(" partitions, ") != std::string::npos;
}

TEST(PartitionedCli, MatchesTheInMemoryRun) {
    const Dir dir;
    const Dir temp;
    const std::string lf = MakeList(1, 60000, 9000, false);
    const std::string crlf = MakeList(2, 40000, 30000, true);
    WriteFile(dir / "lf.txt", lf);
    WriteFile(dir / "crlf.txt", crlf);
    const std::string lfPath = (dir / "lf.txt").string();
    const std::string crlfPath = (dir / "crlf.txt").string();
    const std::string tempOption = "-T" + temp.path().string();
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-k"}, {"-c"}, {"--by-count"}, {"-c", "--by-count"}, {"-k", "-c", "--crlf"}};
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

TEST(PartitionedCli, TemporaryFolderFaults) {
    const Dir data;
    WriteFile(data / "in.txt", MakeList(3, 100000, 80000, false));
    const std::string in = (data / "in.txt").string();
    {
        const FaultRun f;
        const Result r =
            RunBrisk({"--memory=1M", "-T", "/nonexistent/spill", in, "-o", f.out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: /nonexistent/spill: No such file or directory\n");
        EXPECT_TRUE(ReadFile(f.out) == "earlier\n") << "the output was changed";
        EXPECT_EQ(f.dir.Names(), std::vector<std::string>{"out.txt"});
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a read-only or full folder needs a tmpfs mount (root)";
    }
    struct Case {
        const char* name;
        unsigned long flags;
        std::string options;
        const char* message;
    };
    // Room for the input's bytes passes the check of free space; the
    // partitions' headers and the runs then fill the folder.
    const std::string justEnough = "size=" + std::to_string(fs::file_size(in) / 1024 + 32) + "k";
    const Case cases[] = {
        {"read-only", MS_RDONLY, "size=4m", "Read-only file system"},
        {"plainly too small", 0, "size=256k", "not enough free space for the temporary files: "},
        {"fills up", 0, justEnough, "No space left on device"},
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
        EXPECT_EQ(r.err.rfind("brisk-dedupe: " + mountPoint.path().string() + ": " + c.message, 0),
                  0U)
            << r.err;
        f.ExpectNothingLeft(mountPoint.path());
        ASSERT_EQ(::umount(mountPoint.path().c_str()), 0);
    }
}

// The threads of a process: more than one only while a partitioned run
// deduplicates its partitions (its workers) when no progress is shown.
std::size_t Threads(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// Whether the process is blocked writing its standard output.
bool WritingStandardOutput(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string fd;
    return in >> number >> fd && number == "1" && fd == "0x1";
}

template <class Condition>
bool WaitFor(Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A signal in each phase of a partitioned run: while it waits for more of
// standard input (the partitions are being written), while its workers run
// (deduplication), and while its standard output, a pipe that nobody reads,
// holds the merge.
TEST(PartitionedCli, SignalInEachPhaseLeavesNothingBehind) {
    const Dir data;
    const std::string list = MakeList(4, 150000, 120000, false);
    WriteFile(data / "in.txt", list);
    const std::string in = (data / "in.txt").string();
    const Dir temp;
    const std::string tempOption = "-T" + temp.path().string();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE("reading standard input, signal " + std::to_string(sig));
        const FaultRun f;
        const Feeder feeder(list, true);  // more is still to come
        const Dir capture;
        const pid_t pid = Spawn(Brisk({"--memory=1M", tempOption, "-o", f.out.string()}),
                                feeder.readEnd, capture / "out", capture / "err");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, sig);
        EXPECT_EQ(Wait(pid), 128 + sig) << ReadFile(capture / "err");
        f.ExpectNothingLeft(temp.path());
    }
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE("merging, signal " + std::to_string(sig));
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const Dir capture;
        const pid_t pid = Spawn(Brisk({"--memory=1M", "-j2", tempOption, in}), -1, capture / "out",
                                capture / "err", fds[1]);
        ::close(fds[1]);
        EXPECT_TRUE(WaitFor([&] { return WritingStandardOutput(pid); })) << "no merge seen";
        ::kill(pid, sig);
        EXPECT_EQ(Wait(pid), 128 + sig) << ReadFile(capture / "err");
        ::close(fds[0]);
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
    {
        SCOPED_TRACE("deduplicating, SIGTERM");
        // Enough partitions that the workers run for a while.
        WriteFile(data / "big.txt", MakeList(5, 1000000, 900000, false));
        const FaultRun f;
        const Dir capture;
        const pid_t pid = Spawn(Brisk({"--memory=1M", "-j2", tempOption,
                                       (data / "big.txt").string(), "-o", f.out.string()}),
                                -1, capture / "out", capture / "err");
        EXPECT_TRUE(WaitFor([&] { return Threads(pid) > 1; })) << "no workers seen";
        ::kill(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), 128 + SIGTERM) << ReadFile(capture / "err");
        f.ExpectNothingLeft(temp.path());
    }
}

}  // namespace
