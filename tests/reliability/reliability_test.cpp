// Hostile inputs and faults through the real brisk-dedupe binary, and
// through the engine calls that the window makes. The promise under test:
// every distinct input line is written exactly once, byte for byte, and
// nothing else; a run that cannot finish says so, exits 1, leaves no partial
// or temporary file behind and changes neither INPUT nor an existing OUTPUT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "support/temporary_output.h"
#include "word_input/mod_general.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"

namespace {

using namespace brisk::reliability;
using namespace std::string_literals;

// How a mode cuts: the window's run (CR LF, a final line end begins an empty
// last line), or the command line's own cutting at a given line end (a final
// line end ends the last line).
enum class Cutting { Window, CrLf, Lf };

struct Mode {
    const char* name;
    bool keepOrder;
    Cutting cutting;
    bool codePage = false;  // --collate=cp1252 (the window's run has it anyway)
    std::vector<std::string> Flags() const {
        std::vector<std::string> flags;
        if (keepOrder) {
            flags.emplace_back("--keep-order");
        }
        if (codePage) {
            flags.emplace_back("--collate=cp1252");
        }
        flags.emplace_back(cutting == Cutting::Window ? "--window"
                           : cutting == Cutting::CrLf ? "--crlf"
                                                      : "--lf");
        flags.emplace_back("--quiet");
        return flags;
    }
    std::string Model(const std::string& input) const {
        return cutting == Cutting::Window
                   ? ModelOutput(input, keepOrder)
                   : ModelOutput(input, keepOrder, cutting == Cutting::Lf ? "\n" : "\r\n", true,
                                 !codePage);
    }
};

// The window's two modes first: the tests that take kModes[0] and kModes[1]
// check the window's run. The command line's alphabetised modes: one in
// byte order (its default), one in the window's order.
const Mode kModes[] = {
    {"alphabetised, window", false, Cutting::Window},
    {"keep order, window", true, Cutting::Window},
    {"alphabetised, LF", false, Cutting::Lf},
    {"keep order, LF", true, Cutting::Lf},
    {"alphabetised, CR LF, window's order", false, Cutting::CrLf, true},
    {"keep order, CR LF", true, Cutting::CrLf},
};

std::vector<std::string> Args(const Mode& mode, const fs::path& in, const fs::path& out) {
    std::vector<std::string> args = mode.Flags();
    args.push_back(in.string());
    args.insert(args.end(), {"-o", out.string()});
    return args;
}

// Random bytes drawn from an alphabet, deterministic.
std::string Noise(std::size_t size, const std::string& alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s(size, '\0');
    for (char& c : s) {
        c = alphabet[pick(rng)];
    }
    return s;
}

std::string AllByteValues() {
    std::string s;
    // Every byte value as a line of its own, twice, forwards and backwards,
    for (int pass = 0; pass < 2; ++pass) {
        for (int b = 0; b < 256; ++b) {
            s.push_back(static_cast<char>(pass == 0 ? b : 255 - b));
            s += "\r\n";
        }
    }
    // then one line of all 256 values and lines of NUL bytes.
    for (int b = 0; b < 256; ++b) {
        s.push_back(static_cast<char>(b));
    }
    s += "\r\n"s + "\0\0\r\n"s + "\0\r\n"s + "\0\0"s;
    return s;
}

std::string IrregularRange() {
    std::string s;
    for (int b = 0x9F; b >= 0x80; --b) {
        s.push_back(static_cast<char>(b));
        s += "\r\n";
        s.push_back(static_cast<char>(b));
        s.push_back(static_cast<char>(0x80 + (b * 7) % 32));
        s += "\r\n";
    }
    s += "\x80\r\n\xFF\r\n\x7F\r\n\x81\x9D\x8D\x8F\x90";  // the five undefined bytes too
    return s;
}

struct HostileInput {
    const char* name;
    std::string bytes;
};

std::vector<HostileInput> HostileInputs() {
    return {
        {"empty file", ""},
        {"all 256 byte values and NUL bytes", AllByteValues()},
        {"NUL bytes only", "\0\0\r\n\0\r\n\0\0\r\n\0"s},
        {"no line end at all", "one line without any end, 0123456789"},
        {"one megabyte without a line end", Noise(1 << 20, "abcXYZ \t\x80\xFF\x9D", 1)},
        {"nothing but CR LF",
         [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) {
                 s += "\r\n";
             }
             return s;
         }()},
        {"a single CR", "\r"},
        {"a single LF", "\n"},
        {"CR LF alone", "\r\n"},
        {"lone CRs and LFs everywhere", Noise(200000, "\r\n\r\nab", 2)},
        {"CR before CR LF", "a\r\r\nb\r\r\n\r\r\na\r"},
        {"LF before CR LF", "a\n\r\nb\n\r\n\n\r\n\n"},
        {"bytes 0x80 to 0x9F", IrregularRange()},
        {"random bytes with many CR, LF and CR LF",
         Noise(300000, "\r\n\r\n\r\nab\0\x80\x9F\xFF"s, 3)},
        {"random binary", Noise(
                              200000,
                              [] {
                                  std::string all;
                                  for (int b = 0; b < 256; ++b) {
                                      all.push_back(static_cast<char>(b));
                                  }
                                  return all + "\r\n\r\n";
                              }(),
                              4)},
    };
}

TEST(HostileInput, EveryModeGivesTheModelsOutputAndLeavesTheInputAlone) {
    for (const HostileInput& input : HostileInputs()) {
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(input.name) + ", " + mode.name);
            const Dir dir;
            WriteFile(dir / "in.txt", input.bytes);
            const Fingerprint before = FingerprintOf(dir / "in.txt");
            const RunResult r = RunDedupe(RunOptions(Args(mode, dir / "in.txt", dir / "out.txt")));
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(ReadFile(dir / "out.txt"), mode.Model(input.bytes));
            EXPECT_EQ(FingerprintOf(dir / "in.txt"), before);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
        }
    }
}

TEST(HostileInput, StandardInputAndOutputCarryEveryByte) {
    const Dir dir;
    const std::string bytes = AllByteValues() + IrregularRange();
    WriteFile(dir / "in.txt", bytes);
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        std::vector<std::string> args = mode.Flags();
        args.emplace_back("-");
        const RunResult r = RunDedupe(RunOptions(args).Stdin(dir / "in.txt"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, mode.Model(bytes));
    }
}

// Lines of 16 MiB and more have their length kept beside the handle; equal
// long lines must still be found equal and written once, whole.
TEST(HostileInput, LinesLongerThanSixteenMebibytes) {
    const Dir dir;
    // Lone LFs stay inside a line cut at CR LF.
    std::string longA((std::size_t{1} << 24) + 5, 'a');
    for (std::size_t i = 1000; i < longA.size(); i += 4099) {
        longA[i] = '\n';
    }
    longA.back() = 'c';
    std::string longB = longA;
    longB.back() = 'd';
    const std::string input = longA + "\r\nshort\r\n" + longB + "\r\n" + longA + "\r\n\r\nshort";
    WriteFile(dir / "in.txt", input);
    const std::string expected[2] = {
        "\r\n" + longA + "\r\n" + longB + "\r\nshort\r\n",  // sorted: the empty line first
        longA + "\r\nshort\r\n" + longB + "\r\n\r\n",       // first occurrences
    };
    for (const Mode& mode : {kModes[0], kModes[1]}) {
        SCOPED_TRACE(mode.name);
        const RunResult r = RunDedupe(RunOptions(Args(mode, dir / "in.txt", dir / "out.txt")));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string out = ReadFile(dir / "out.txt");
        const std::string& want = expected[mode.keepOrder ? 1 : 0];
        EXPECT_EQ(out.size(), want.size());
        EXPECT_TRUE(out == want);
    }
}

TEST(HostileInput, NonAsciiPaths) {
    const Dir dir;
    const fs::path folder = dir / "Wörter ünd 日本語 список";
    fs::create_directory(folder);
    const fs::path in = folder / "josé façade.txt";
    const fs::path out = folder / "ausgabe – ñ.txt";
    WriteFile(in, "b\r\na\r\nb\r\n\xE9t\xE9");
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const RunResult r = RunDedupe(RunOptions(Args(mode, in, out)));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(out), mode.Model(ReadFile(in)));
    }
    // A missing non-ASCII input is named as it was given.
    const RunResult r =
        RunDedupe(RunOptions({(folder / "nicht da ü.txt").string(), "-o", out.string()}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "brisk-dedupe: " + (folder / "nicht da ü.txt").string() +
                         ": No such file or directory\n");
}

// A FIFO as input, with the writer there before the program starts (the
// usual `producer > fifo &`) or after it: every byte arrives, and the writer
// never sees its pipe broken.
TEST(HostileInput, FifoAsInput) {
    struct IgnorePipeSignal {
        IgnorePipeSignal() : old(std::signal(SIGPIPE, SIG_IGN)) {}
        ~IgnorePipeSignal() { std::signal(SIGPIPE, old); }
        void (*old)(int);
    } ignore;
    const std::string bytes = Noise(500000, "\r\nab\x80", 6);  // more than a pipe holds
    for (const bool writerFirst : {true, false}) {
        SCOPED_TRACE(writerFirst ? "writer first" : "program first");
        const Dir dir;
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::string writerError;
        std::thread writer([&] {
            if (!writerFirst) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
            if (fd < 0) {
                writerError = std::strerror(errno);
                return;
            }
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) {
                    writerError = std::strerror(errno);
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        if (writerFirst) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(200));  // the writer waits in open
        }
        const RunResult r = RunDedupe(RunOptions({"-q", "--window", (dir / "fifo").string(), "-o",
                                                  (dir / "out.txt").string()})
                                          .Timeout(std::chrono::seconds(20)));
        if (r.timedOut) {
            // Unblock a writer that still waits for a reader.
            const int fd = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            ::close(fd);
        } else {
            writer.join();
        }
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(writerError, "");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "out.txt") == ModelOutput(bytes, false));
    }
}

// A FIFO that nobody writes: the program waits for its input, as cat does,
// and an interrupt ends the wait with nothing written.
TEST(HostileInput, FifoWithoutWriterWaitsAndCanBeInterrupted) {
    const Dir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "out.txt", "earlier\r\n");
    const Fingerprint out = FingerprintOf(dir / "out.txt");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunDedupe(
        RunOptions({(dir / "fifo").string(), "-o", (dir / "out.txt").string()})
            .Timeout(std::chrono::seconds(20))
            .SignalWhen([&] {
                return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)
                           ? SIGINT
                           : 0;
            }));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGINT);
    EXPECT_EQ(FingerprintOf(dir / "out.txt"), out);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "out.txt"}));
}

// Inputs that cannot be read: a clear message naming the input, exit 1, no
// output created and an existing output left as it was.
TEST(HostileInput, UnreadableInputs) {
    struct Case {
        const char* name;
        std::function<fs::path(const Dir&)> make;
        std::string reason;
        bool needsOtherUser = false;
    };
    const std::vector<Case> cases = {
        {"a directory",
         [](const Dir& d) {
             fs::create_directory(d / "folder");
             return d / "folder";
         },
         "Is a directory"},
        {"a missing file", [](const Dir& d) { return d / "gone.txt"; },
         "No such file or directory"},
        {"a dangling symbolic link",
         [](const Dir& d) {
             fs::create_symlink(d / "vanished.txt", d / "link.txt");
             return d / "link.txt";
         },
         "No such file or directory"},
        {"a file without read permission",
         [](const Dir& d) {
             WriteFile(d / "secret.txt", "a\r\nb\r\n");
             fs::permissions(d / "secret.txt", fs::perms::none);
             return d / "secret.txt";
         },
         "Permission denied", true},
        {"a file in a folder without search permission",
         [](const Dir& d) {
             fs::create_directory(d / "locked");
             WriteFile(d / "locked" / "in.txt", "a\r\n");
             fs::permissions(d / "locked", fs::perms::none);
             return d / "locked" / "in.txt";
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool root = ::geteuid() == 0;
        if (c.needsOtherUser && !root && ::access("/", W_OK) == 0) {
            continue;  // neither root (to become another user) nor bound by permissions
        }
        const Dir dir;
        fs::permissions(dir.path(), fs::perms::all);  // the other user writes the output here
        const fs::path in = c.make(dir);
        WriteFile(dir / "out.txt", "earlier\r\n");
        fs::permissions(dir / "out.txt", fs::perms::all);
        const Fingerprint out = FingerprintOf(dir / "out.txt");
        const std::vector<std::string> namesBefore = dir.Names();
        const RunResult r = RunDedupe(RunOptions({in.string(), "-o", (dir / "out.txt").string()})
                                          .AsNobody(c.needsOtherUser && root));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: " + in.string() + ": " + c.reason + "\n");
        EXPECT_EQ(FingerprintOf(dir / "out.txt"), out);
        EXPECT_EQ(dir.Names(), namesBefore);
    }
}

// Outputs that cannot be written. Each must fail with a message naming the
// output, exit 1, leave no temporary file, and change neither the input nor
// an existing output.
TEST(OutputFault, RefusedOutputs) {
    struct Case {
        const char* name;
        std::function<fs::path(const Dir&)> make;  // the output path
        std::string reason;
        bool needsOtherUser = false;
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const Dir& d) { return d / "no such folder" / "out.txt"; },
         "No such file or directory"},
        {"output is a folder",
         [](const Dir& d) {
             fs::create_directory(d / "folder");
             return d / "folder";
         },
         "Is a directory"},
        {"output under a regular file",
         [](const Dir& d) {
             WriteFile(d / "plain", "x");
             return d / "plain" / "out.txt";
         },
         "Not a directory"},
        {"read-only output file",
         [](const Dir& d) {
             WriteFile(d / "ro.txt", "keep me\r\n");
             fs::permissions(d / "ro.txt", fs::perms::owner_read | fs::perms::group_read |
                                               fs::perms::others_read);
             return d / "ro.txt";
         },
         "Permission denied", true},
        {"read-only folder, writable output file",
         [](const Dir& d) {
             fs::create_directory(d / "ro");
             WriteFile(d / "ro" / "out.txt", "keep me too\r\n");
             fs::permissions(d / "ro" / "out.txt", fs::perms::all);
             fs::permissions(d / "ro", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
             return d / "ro" / "out.txt";
         },
         "cannot create a temporary file in its folder: Permission denied", true},
        {"read-only folder, new output",
         [](const Dir& d) {
             fs::create_directory(d / "ro2");
             fs::permissions(d / "ro2", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
             return d / "ro2" / "new.txt";
         },
         "Permission denied", true},
        {"/dev/full", [](const Dir&) { return fs::path("/dev/full"); }, "No space left on device"},
    };
    const std::string input = Noise(3 << 20, "abcdef\r\n", 7);  // more than one buffer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool root = ::geteuid() == 0;
        if (c.needsOtherUser && !root && ::access("/", W_OK) == 0) {
            continue;
        }
        if (std::string(c.name) == "/dev/full" && ::access("/dev/full", W_OK) != 0) {
            continue;
        }
        const Dir dir;
        fs::permissions(dir.path(), fs::perms::all);
        WriteFile(dir / "in.txt", input);
        fs::permissions(dir / "in.txt", fs::perms::all);
        const fs::path out = c.make(dir);
        const Fingerprint in = FingerprintOf(dir / "in.txt");
        const Fingerprint outBefore = FingerprintOf(out);
        std::vector<std::string> namesBefore;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            namesBefore.push_back(e.path().string());
        }
        for (const Mode& mode : {kModes[0], kModes[1]}) {
            SCOPED_TRACE(mode.name);
            const RunResult r = RunDedupe(
                RunOptions(Args(mode, dir / "in.txt", out)).AsNobody(c.needsOtherUser && root));
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "brisk-dedupe: " + out.string() + ": " + c.reason + "\n");
            EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
            if (out != "/dev/full") {
                EXPECT_EQ(FingerprintOf(out), outBefore);
            }
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
                names.push_back(e.path().string());
            }
            EXPECT_EQ(names, namesBefore);
        }
    }
}

// The output is the input: the result replaces the input whole, and nothing
// else is left in the folder.
TEST(OutputFault, OutputIsTheInput) {
    const std::string input = AllByteValues() + Noise(400000, "ab\r\n\x80", 8);
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const Dir dir;
        WriteFile(dir / "words.txt", input);
        const RunResult r = RunDedupe(RunOptions(Args(mode, dir / "words.txt", dir / "words.txt")));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "words.txt"), mode.Model(input));
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"words.txt"});
    }
}

// A small memory file system, filled up: the write fails part way (or at
// the sync), and neither the existing output nor the input changes, also
// when they are one file. Needs the right to mount; skipped otherwise.
class FullFileSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        if (::mount("brisk-full", mount_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            ::umount2(mount_.path().c_str(), MNT_DETACH);
        }
    }
    // Fills the file system but for `room` bytes.
    void Fill(std::size_t room) {
        const fs::space_info space = fs::space(mount_.path());
        const std::size_t fill = space.available > room ? space.available - room : 0;
        WriteFile(mount_ / "filler", std::string(fill, 'f'));
    }
    const Dir mount_;
    const Dir outside_;
    bool mounted_ = false;
};

TEST_F(FullFileSystem, ExistingOutputAndInputSurvive) {
    const std::string input = Noise(3 << 20, "abcdefgh\r\n", 9);  // larger than the tmpfs
    WriteFile(outside_ / "in.txt", input);
    WriteFile(mount_ / "out.txt", "earlier output\r\n");
    WriteFile(mount_ / "same.txt", "a\r\nb\r\na\r\n");
    Fill(64 * 1024);
    const Fingerprint in = FingerprintOf(outside_ / "in.txt");
    const Fingerprint out = FingerprintOf(mount_ / "out.txt");
    const Fingerprint same = FingerprintOf(mount_ / "same.txt");
    const std::vector<std::string> names = mount_.Names();
    for (const Mode& mode : {kModes[0], kModes[1]}) {
        SCOPED_TRACE(mode.name);
        RunResult r = RunDedupe(RunOptions(Args(mode, outside_ / "in.txt", mount_ / "out.txt")));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err,
                  "brisk-dedupe: " + (mount_ / "out.txt").string() + ": No space left on device\n");
        EXPECT_EQ(FingerprintOf(outside_ / "in.txt"), in);
        EXPECT_EQ(FingerprintOf(mount_ / "out.txt"), out);
        EXPECT_EQ(mount_.Names(), names);

        // Input and output one file on the full file system: not even the
        // small result fits beside the input.
        fs::remove(mount_ / "filler");
        Fill(0);
        r = RunDedupe(RunOptions(Args(mode, mount_ / "same.txt", mount_ / "same.txt")));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: " + (mount_ / "same.txt").string() +
                             ": No space left on device\n");
        EXPECT_EQ(FingerprintOf(mount_ / "same.txt"), same);
        EXPECT_EQ(mount_.Names(), names);
        fs::remove(mount_ / "filler");
        Fill(64 * 1024);
    }
}

// ulimit -v: whatever the limit, the run either finishes with the right
// output or says "not enough memory" and exits 1; never a crash, and no
// temporary file or partial output is left.
TEST(MemoryFault, AddressSpaceLimits) {
    if (UnderAddressSanitizer()) {
        GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    }
    const Dir dir;
    // A million short lines: the handles and the sort's buffers need
    // several times the file's 8 MB.
    std::string input;
    std::mt19937 rng(10);
    for (int i = 0; i < 1000000; ++i) {
        input += std::to_string(rng() % 250000);
        input += "\r\n";
    }
    WriteFile(dir / "in.txt", input);
    WriteFile(dir / "out.txt", "earlier\r\n");
    const Fingerprint in = FingerprintOf(dir / "in.txt");
    const Fingerprint out = FingerprintOf(dir / "out.txt");
    const std::string expected[2] = {ModelOutput(input, false), ModelOutput(input, true)};
    int failures = 0;
    int successes = 0;
    for (const std::uint64_t mib : {8, 16, 32, 48, 64, 96, 128, 1024}) {
        for (const Mode& mode : {kModes[0], kModes[1]}) {
            SCOPED_TRACE(std::to_string(mib) + " MiB, " + mode.name);
            const RunResult r =
                RunDedupe(RunOptions(Args(mode, dir / "in.txt", dir / "out.txt")).Limit(mib << 20));
            EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
            if (r.exitCode == 0) {
                ++successes;
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected[mode.keepOrder ? 1 : 0]);
                WriteFile(dir / "out.txt", "earlier\r\n");
                EXPECT_EQ(FingerprintOf(dir / "out.txt").hash, out.hash);
            } else {
                ++failures;
                EXPECT_EQ(r.exitCode, 1) << r.err;
                EXPECT_NE(r.err.find(": not enough memory\n"), std::string::npos) << r.err;
                EXPECT_EQ(FingerprintOf(dir / "out.txt").hash, out.hash);
            }
        }
    }
    // The limits reach from too little to plenty.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT while the output is being written: exit 128 +
// the signal, the temporary file gone, INPUT and an existing OUTPUT as they
// were, also when they are one file.
TEST(SignalFault, InterruptedWhileWriting) {
    const Dir data;
    std::string input;
    // Ascending lines: the sort is quick and most of the run is writing. A
    // sanitized build writes slowly enough with fewer.
    const int lines = UnderAddressSanitizer() ? 500000 : 3000000;
    for (int i = 0; i < lines; ++i) {
        input += std::to_string(10000000 + i);
        input += "\r\n";
    }
    WriteFile(data / "in.txt", input);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool same : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (same ? ", output = input" : ""));
            bool interrupted = false;
            for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
                const Dir dir;
                fs::copy_file(data / "in.txt", dir / "in.txt");
                const fs::path out = same ? dir / "in.txt" : dir / "out.txt";
                if (!same) {
                    WriteFile(out, "earlier\r\n");
                }
                const Fingerprint inBefore = FingerprintOf(dir / "in.txt");
                const Fingerprint outBefore = FingerprintOf(out);
                const std::vector<std::string> names = dir.Names();
                // Signal once the temporary file holds written lines.
                auto whenWriting = [&](pid_t pid) -> int {
                    return brisk::test_support::WritingIn(pid, dir.path()) ? sig : 0;
                };
                const RunResult r = RunDedupe(
                    RunOptions({"-q", "--window", (dir / "in.txt").string(), "-o", out.string()})
                        .SignalWhen(whenWriting));
                if (r.exitCode == 0) {
                    // Finished before the signal could land: then the output must be whole.
                    EXPECT_TRUE(ReadFile(out) == ModelOutput(input, false));
                    continue;
                }
                if (r.exitCode == 128 + sig && FingerprintOf(out) != outBefore &&
                    ReadFile(out) == ModelOutput(input, false)) {
                    // The signal landed once the output was in place (the
                    // write can be over before the signal is sent): the run
                    // was not interrupted, and nothing else may be left.
                    EXPECT_EQ(dir.Names(), names);
                    continue;
                }
                interrupted = true;
                EXPECT_TRUE(r.signalSent);
                EXPECT_EQ(r.exitCode, 128 + sig) << r.err;
                EXPECT_EQ(FingerprintOf(dir / "in.txt"), inBefore);
                EXPECT_EQ(FingerprintOf(out), outBefore);
                EXPECT_EQ(dir.Names(), names);
            }
            EXPECT_TRUE(interrupted) << "no run could be interrupted while writing";
        }
    }
}

// SIGKILL cannot be caught: OUTPUT and INPUT are never touched before the
// final rename, and the temporary file, which has no name until then, goes
// with the process.
TEST(SignalFault, KilledWhileWritingLeavesTargetAndInputAlone) {
    const Dir dir;
    std::string input;
    const int lines = UnderAddressSanitizer() ? 500000 : 3000000;
    for (int i = 0; i < lines; ++i) {
        input += std::to_string(10000000 + i / 2);
        input += "\r\n";
    }
    WriteFile(dir / "in.txt", input);
    WriteFile(dir / "out.txt", "earlier\r\n");
    const Fingerprint in = FingerprintOf(dir / "in.txt");
    const Fingerprint out = FingerprintOf(dir / "out.txt");
    // The kill once the nameless temporary holds written lines.
    auto whenWriting = [&](pid_t pid) -> int {
        for (const std::uint64_t size : brisk::test_support::NamelessFilesIn(pid, dir.path())) {
            if (size > 0) {
                return SIGKILL;
            }
        }
        return 0;
    };
    const RunResult r = RunDedupe(RunOptions({"-q", "-k", "--window", (dir / "in.txt").string(),
                                              "-o", (dir / "out.txt").string()})
                                      .SignalWhen(whenWriting));
    EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
    if (r.exitCode == 128 + SIGKILL) {
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
        // A kill that lands once the output is in place, as the program
        // ends, finds it whole.
        EXPECT_TRUE(FingerprintOf(dir / "out.txt") == out ||
                    ReadFile(dir / "out.txt") == ModelOutput(input, true));
    } else {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(ReadFile(dir / "out.txt") == ModelOutput(input, true));
    }
}

// Standard input, output or error closed when the program starts: the
// temporary output must not take over their numbers. A closed standard
// input or output named as INPUT or OUTPUT is an error, not an empty list.
TEST(HostileInput, ClosedStandardDescriptors) {
    const Dir dir;
    WriteFile(dir / "in.txt", "b\r\na\r\nb");
    struct Case {
        const char* name;
        int fd;
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // checked unless standard error is the closed one
        bool writesOut;
    };
    const std::string in = (dir / "in.txt").string();
    const std::string out = (dir / "out.txt").string();
    const std::vector<Case> cases = {
        {"stdin closed, file to file", 0, {"-q", in, "-o", out}, 0, "", true},
        {"stdout closed, file to file", 1, {"-q", in, "-o", out}, 0, "", true},
        {"stderr closed, file to file", 2, {in, "-o", out}, 0, "", true},
        {"stdin closed, read from it",
         0,
         {"-o", out},
         1,
         "brisk-dedupe: standard input: Bad file descriptor\n",
         false},
        {"stdout closed, write to it",
         1,
         {in},
         1,
         "brisk-dedupe: standard output: Bad file descriptor\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.txt");
        const RunResult r = RunDedupe(RunOptions(c.args).Closed(c.fd));
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (c.fd != 2) {
            EXPECT_EQ(r.err, c.err);
        }
        if (c.writesOut) {
            EXPECT_EQ(ReadFile(dir / "out.txt"), "a\r\nb\r\n");
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
        } else {
            EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.txt"});
        }
    }
}

// ulimit -f: a write past the file size limit fails with EFBIG (instead of
// the signal SIGXFSZ ending the run with its temporary file left behind).
TEST(OutputFault, FileSizeLimit) {
    const Dir dir;
    const std::string input = Noise(3 << 20, "abcdefgh\r\n", 14);
    WriteFile(dir / "in.txt", input);
    WriteFile(dir / "out.txt", "earlier\r\n");
    const Fingerprint in = FingerprintOf(dir / "in.txt");
    const Fingerprint out = FingerprintOf(dir / "out.txt");
    for (const Mode& mode : {kModes[0], kModes[1]}) {
        SCOPED_TRACE(mode.name);
        const RunResult r = RunDedupe(
            RunOptions(Args(mode, dir / "in.txt", dir / "out.txt")).FileSizeLimit(100 * 1024));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: " + (dir / "out.txt").string() + ": File too large\n");
        EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
        EXPECT_EQ(FingerprintOf(dir / "out.txt"), out);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
    }
}

// The window's own path through the engine: ReadTextFile, SplitText at CR
// LF, a sort, and an output pass that opens the output by its path.
class EnginePath : public ::testing::Test {
  protected:
    static std::string Run(const fs::path& in, const fs::path& out, bool keepOrder) {
        auto text = brisk::ReadTextFile(in.string());
        brisk::WordList words;
        brisk::SplitText(text, words, brisk::kCrLf, -1, 0, u"");
        text.reset();
        if (words.Count() == 0) {
            return "blank";
        }
        if (keepOrder) {
            brisk::IndexArray order;
            order.Create(words.Lower(), words.Upper());
            brisk::modStableQuick::StableSortIndexed(words, order, words.Lower(), words.Upper());
            brisk::WriteUniqueInOrder(words, order, words.Lower(), words.Upper(), out.string());
        } else {
            brisk::modStableQuick::StableSort(words, words.Lower(), words.Upper());
            brisk::WriteSortedUnique(words, words.Lower(), words.Upper(), out.string());
        }
        return "done";
    }
};

TEST_F(EnginePath, HostileInputsGiveTheModelsOutput) {
    for (const HostileInput& input : HostileInputs()) {
        for (const bool keepOrder : {false, true}) {
            SCOPED_TRACE(std::string(input.name) + (keepOrder ? ", keep order" : ""));
            const Dir dir;
            WriteFile(dir / "in.txt", input.bytes);
            const std::string outcome = Run(dir / "in.txt", dir / "out.txt", keepOrder);
            if (input.bytes.empty()) {
                EXPECT_EQ(outcome, "blank");  // the window refuses the run: "Input file is blank"
                continue;
            }
            EXPECT_EQ(ReadFile(dir / "out.txt"), ModelOutput(input.bytes, keepOrder));
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}));
        }
    }
}

// An input that vanishes, or turns into a folder, between the choice (the
// existence test) and the load.
TEST_F(EnginePath, InputChangesBetweenChoiceAndLoad) {
    const Dir dir;
    WriteFile(dir / "in.txt", "a\r\nb\r\n");
    ASSERT_TRUE(brisk::FileExists((dir / "in.txt").string()));
    fs::remove(dir / "in.txt");
    brisk::Text text(std::string_view("unchanged"));
    try {
        brisk::ReadTextFile((dir / "in.txt").string(), text);
        ADD_FAILURE() << "a vanished input was read";
    } catch (const brisk::ReadError& e) {
        EXPECT_EQ(e.reason(), "No such file or directory");
    }
    EXPECT_EQ(text.view(), "unchanged");  // the caller's text is left as it was

    fs::create_directory(dir / "in.txt");
    EXPECT_TRUE(brisk::FileExists((dir / "in.txt").string()));
    try {
        brisk::ReadTextFile((dir / "in.txt").string(), text);
        ADD_FAILURE() << "a folder was read as an input";
    } catch (const brisk::ReadError& e) {
        EXPECT_EQ(e.reason(), "Is a directory");
    }
    EXPECT_EQ(text.view(), "unchanged");
}

TEST_F(EnginePath, OutputFaultsThrowAndLeaveNothing) {
    const Dir dir;
    WriteFile(dir / "in.txt", Noise(3 << 20, "abcdef\r\n", 13));
    WriteFile(dir / "ro.txt", "keep\r\n");
    const Fingerprint in = FingerprintOf(dir / "in.txt");
    const std::vector<fs::path> outputs = {dir / "missing" / "out.txt", dir.path(), "/dev/full"};
    for (const fs::path& out : outputs) {
        for (const bool keepOrder : {false, true}) {
            SCOPED_TRACE(out.string() + (keepOrder ? ", keep order" : ""));
            if (out == "/dev/full" && ::access("/dev/full", W_OK) != 0) {
                continue;
            }
            EXPECT_THROW(Run(dir / "in.txt", out, keepOrder), brisk::OutputError);
            EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "ro.txt"}));
        }
    }
    // The input chosen as the output: replaced by the result.
    const std::string bytes = ReadFile(dir / "in.txt");
    Run(dir / "in.txt", dir / "in.txt", true);
    EXPECT_EQ(ReadFile(dir / "in.txt"), ModelOutput(bytes, true));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "ro.txt"}));
}

}  // namespace
