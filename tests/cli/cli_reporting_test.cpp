// What brisk-dedupe says on standard error: nothing when a run succeeds, the
// figures with -v, --timings or --window, and on a terminal a progress line
// that is redrawn in place and leaves nothing on the screen or in the
// scrollback, never drawn when the output goes to that same terminal; what
// is wrong with a folder for the temporary files; the warning of --window on
// a list without CR LF. The
// terminal is a pseudo-terminal whose bytes a small model of a terminal
// replays (carriage return, line feed, erase to the end of the line, wrapping
// at the last column).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "cli_support.h"

namespace {

using namespace brisk::cli_test;
using brisk::cli::ProgressLine;
using brisk::cli::ProgressView;

// A list of `lines` lines, `distinct` of them different, in a fixed shuffle.
std::string MakeList(int lines, int distinct) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += Numbered("w", static_cast<int>((static_cast<long long>(i) * 7919) % distinct));
        text += '\n';
    }
    return text;
}

// What a terminal `columns` wide shows after these bytes, scrollback
// included: one string a row, trailing empty rows left out.
std::vector<std::string> Screen(const std::string& bytes, std::size_t columns) {
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            ++row;
            col = 0;
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            rows[row].resize(std::min(rows[row].size(), col));
            i += 2;
        } else {
            if (col == columns) {  // the last column was written: wrap
                ++row;
                col = 0;
            }
            if (rows.size() <= row) {
                rows.resize(row + 1);
            }
            std::string& line = rows[row];
            if (line.size() <= col) {
                line.resize(col + 1, ' ');
            }
            line[col++] = c;
        }
        if (rows.size() <= row) {
            rows.resize(row + 1);
        }
    }
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

std::vector<std::string> RowsOf(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        rows.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

// A pseudo-terminal of a given width, and everything written to it.
class Terminal {
  public:
    explicit Terminal(unsigned short columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        name_ = ::ptsname(master_);
        slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        struct winsize size {};
        size.ws_col = columns;
        size.ws_row = 24;
        EXPECT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
                shown_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() { Close(); }

    int slave() const { return slave_; }
    const std::string& name() const { return name_; }
    // Everything shown, once no one holds the terminal any more.
    const std::string& Shown() {
        Close();
        return shown_;
    }

  private:
    void Close() {
        if (slave_ >= 0) {
            ::close(slave_);  // the reader sees the end (EIO) once no one holds it
            slave_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    std::thread reader_;
    std::string shown_;
};

// A pipe whose write end a thread of its own feeds in `pieces` over
// `spread`, so that a run reading it lasts that long.
class SlowPipe {
  public:
    SlowPipe(std::string bytes, int pieces, std::chrono::milliseconds spread) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        thread_ = std::thread([fd = fds[1], bytes = std::move(bytes), pieces, spread] {
            const std::size_t piece = bytes.size() / static_cast<std::size_t>(pieces) + 1;
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                std::this_thread::sleep_for(spread / pieces);
                const std::size_t n = std::min(piece, bytes.size() - at);
                if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) {
                    break;
                }
            }
            ::close(fd);
        });
    }
    SlowPipe(const SlowPipe&) = delete;
    SlowPipe& operator=(const SlowPipe&) = delete;
    ~SlowPipe() {
        thread_.join();
        ::close(readEnd);
    }
    int readEnd = -1;

  private:
    std::thread thread_;
};

pid_t SpawnOn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd,
              const fs::path& outFile) {
    brisk::test_support::ChildStdio io;
    io.stdinFd = stdinFd;
    io.stdoutFd = stdoutFd;
    io.stdoutFile = outFile;
    io.stderrFd = stderrFd;
    return brisk::test_support::SpawnChild(argv, io);
}

// ---------------------------------------------------------------------------

// A run that succeeds prints nothing on standard error, whatever it does:
// in memory or over the memory limit, from files or standard input, to
// standard output or a file, with sets and removed occurrences.
TEST(CliReporting, SuccessIsSilent) {
    const Dir dir;
    WriteFile(dir / "in", "b\na\nb\nc\r\n");
    WriteFile(dir / "list", "c\r\n");
    WriteFile(dir / "big", MakeList(200000, 150000));
    const std::vector<std::vector<std::string>> runs = {
        {"@in"},
        {"-k", "@in"},
        {"-c", "--by-count", "@in"},
        {"@in", "-o", "@out"},
        {"@in", "-x", "@list"},
        {"@in", "--intersect", "@list", "-D", "@dups"},
        {"-m", "1M", "-T", "@", "@big", "-o", "@out"},
        {"-k", "@big", "-o", "@out"},
        {"--window", "-q", "@in"},
        {"-v", "-q", "@in"},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args;
        std::string name;
        for (const std::string& a : run) {
            args.push_back(a.starts_with('@') ? (dir / a.substr(1)).string() : a);
            name += " " + a;
        }
        SCOPED_TRACE(name);
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // Standard input, through a pipe.
    const SlowPipe in(MakeList(1000, 10), 1, std::chrono::milliseconds(0));
    const Result r = RunCli({"-k"}, Stdin{std::nullopt, in.readEnd});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(RowsOf(r.out).size(), 10U);
}

// The figures come with -v, --timings and --window; of -q and -v the last
// counts.
TEST(CliReporting, FiguresOnlyWhenAskedFor) {
    const Dir dir;
    WriteFile(dir / "in", "b\r\na\r\nb\r\n");
    const std::string in = (dir / "in").string();
    const std::string figures = FiguresPattern(3, 2);
    const std::string windowFigures = FiguresPattern(4, 3);  // its empty last line
    const struct {
        std::vector<std::string> options;
        std::string pattern;
    } cases[] = {
        {{}, ""},
        {{"-v"}, figures},
        {{"--verbose"}, figures},
        {{"--timings"}, figures + "Timings: [^\n]*\n"},
        {{"-q", "--timings"}, "Timings: [^\n]*\n"},
        {{"--window"}, windowFigures},
        {{"--window", "-v"}, windowFigures},
        {{"--window", "-q"}, ""},
        {{"-v", "-q"}, ""},
        {{"-q", "-v"}, figures},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(in);
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Matches(r.err, c.pattern)) << r.err;
    }
}

// The seconds of the figures are those of the whole run, reading included:
// an input that takes over a second to arrive makes a run of over a second.
TEST(CliReporting, SecondsCountTheReading) {
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"-v", "-k"}, {"-v", "-m", "1M"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        const SlowPipe in(MakeList(20000, 5000), 4, std::chrono::milliseconds(1200));
        const Result r = RunCli(options, Stdin{std::nullopt, in.readEnd});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("removed in ([0-9.]+) secs!"))) << r.err;
        EXPECT_GE(std::stod(m[1].str()), 1.0) << r.err;
    }
}

// The progress line on a terminal: redrawn in place, cut to the terminal's
// width, and erased at the end, so that the screen holds only what the run
// says besides it (the figures with -v, nothing without). Not drawn at all
// with -q, or when standard output is that same terminal.
TEST(CliReporting, ProgressOnATerminalLeavesNothingBehind) {
    const std::string list = MakeList(30000, 20000);
    const Result expected = RunCli({"-k", "-"}, Stdin{std::nullopt, SlowPipe(list, 1, {}).readEnd});
    ASSERT_EQ(expected.exitCode, 0);
    const struct Case {
        const char* name;
        std::vector<std::string> options;
        unsigned short columns;
        enum { Apart, StandardOutput, ByName } output;
        bool drawn;
    } cases[] = {
        {"plain", {"-k"}, 80, Case::Apart, true},
        {"with the figures", {"-k", "-v"}, 80, Case::Apart, true},
        {"a narrow terminal", {"-k"}, 20, Case::Apart, true},
        {"over the memory limit", {"-k", "-m", "1M"}, 80, Case::Apart, true},
        {"quiet", {"-k", "-q"}, 80, Case::Apart, false},
        {"output on the terminal, figures", {"-k", "-v"}, 80, Case::StandardOutput, false},
        {"-o names the terminal", {"-k"}, 80, Case::ByName, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir capture;
        Terminal terminal(c.columns);
        // The input takes 1.4 s to arrive: the line shows after a second.
        const SlowPipe in(list, 7, std::chrono::milliseconds(1400));
        std::vector<std::string> args = Brisk(c.options);
        args.emplace_back("-");
        if (c.output == Case::ByName) {
            args.insert(args.end(), {"-o", terminal.name()});
        }
        const pid_t pid =
            SpawnOn(args, in.readEnd, c.output == Case::StandardOutput ? terminal.slave() : -1,
                    terminal.slave(), capture / "out");
        ASSERT_EQ(Wait(pid), 0);
        const std::string shown = terminal.Shown();
        // Each redraw: back to the start of the line, erase it, the line.
        const std::regex redraw("\r\x1b\\[K(brisk-dedupe: [|/\\\\-] [^\r\n]*)");
        std::size_t redraws = 0;
        for (std::sregex_iterator it(shown.begin(), shown.end(), redraw), end; it != end; ++it) {
            ++redraws;
            EXPECT_LT((*it)[1].length(), c.columns) << "a line that wraps: " << (*it)[1];
        }
        if (c.drawn) {
            EXPECT_GE(redraws, 2U) << shown;
        } else {
            EXPECT_EQ(shown.find("brisk-dedupe:"), std::string::npos) << shown;
            EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
        }
        std::vector<std::string> want;
        if (c.output != Case::Apart) {
            want = RowsOf(expected.out);
        } else {
            EXPECT_TRUE(ReadFile(capture / "out") == expected.out);
        }
        const bool figures = std::find(c.options.begin(), c.options.end(), "-v") != c.options.end();
        if (figures) {
            for (const char* prefix : {"Lines: ", "Duplicates: ", "Unique Items: "}) {
                want.push_back(std::string(prefix));
            }
            want.push_back("Dupes removed in");
        }
        const std::vector<std::string> screen = Screen(shown, c.columns);
        ASSERT_EQ(screen.size(), want.size()) << testing::PrintToString(screen);
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(screen[i].rfind(want[i], 0), 0U) << screen[i];
        }
    }
}

// With the size of the input known (a file) and its lines counted as they
// are read, the line tells lines per second and the time left. The file is
// read slowly under strace, where it can trace.
TEST(CliReporting, ProgressTellsTheRateAndTheTimeLeft) {
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const Dir dir;
    WriteFile(dir / "in", MakeList(1000000, 700000));
    Terminal terminal(100);
    const std::vector<std::string> args = {"/usr/bin/strace",
                                           "-f",
                                           "-qq",
                                           "-o",
                                           "/dev/null",
                                           "-E",
                                           "ASAN_OPTIONS=detect_leaks=0",
                                           "-e",
                                           "inject=read:delay_enter=150000",
                                           BRISK_DEDUPE_PATH,
                                           (dir / "in").string(),
                                           "-o",
                                           (dir / "out").string()};
    const pid_t pid = SpawnOn(args, -1, -1, terminal.slave(), dir / "stdout");
    ASSERT_EQ(Wait(pid), 0);
    const std::string shown = terminal.Shown();
    EXPECT_TRUE(std::regex_search(
        shown, std::regex("reading\\.\\.\\. +[0-9]+% [0-9.]+ s, [0-9.]+[KMG]? lines/s, about "
                          "[0-9]+ (s|min [0-9]+ s) left")))
        << shown;
    EXPECT_TRUE(Screen(shown, 100).empty()) << shown;
}

// The text of the line, from what the display knows.
TEST(ProgressLine, Table) {
    const struct {
        ProgressView view;
        unsigned columns;
        const char* text;
    } cases[] = {
        {{"reading", '|', 1.04, -1, -1, -1}, 80, "brisk-dedupe: | reading... 1.0 s"},
        {{"reading", '/', 2.5, 7, -1, -1}, 80, "brisk-dedupe: / reading...   7% 2.5 s"},
        {{"reading", '-', 3, 40, 1234567, 4.4},
         80,
         "brisk-dedupe: - reading...  40% 3.0 s, 1.2M lines/s, about 4 s left"},
        {{"writing", '\\', 75, 100, 999, 125},
         80,
         "brisk-dedupe: \\ writing... 100% 75.0 s, 999 lines/s, about 2 min 5 s left"},
        {{"merging", '|', 4000, 130, 56000, 7300},
         80,
         "brisk-dedupe: | merging... 100% 4000.0 s, 56K lines/s, about 2 h 1 min left"},
        {{"deduplicating", '|', 1.5, -1, -1, -1}, 20, "brisk-dedupe: | ded"},
        {{"reading", '|', 1.5, -1, -1, -1}, 1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressLine(c.view, c.columns), c.text);
    }
}

// A folder for the temporary files where none can be made: the message says
// so, and what to do, naming the folder; the output stays as it was.
TEST(CliReporting, TemporaryFolderWhereNoFileCanBeMade) {
    const Dir dir;
    WriteFile(dir / "in", MakeList(400000, 300000));  // 3.6 MB: over -m 1M
    WriteFile(dir / "out", "earlier\n");
    WriteFile(dir / "file", "");
    const struct {
        std::string folder;
        const char* says;
    } cases[] = {
        {(dir / "missing").string(), "there is no such folder for the temporary files"},
        {(dir / "file").string(), "not a folder, so no temporary file can be made in it"},
        {"/proc", "no temporary file can be made in this folder (its file system holds no files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        for (const bool viaEnvironment : {false, true}) {
            std::vector<std::string> args = {"-m", "1M", (dir / "in").string(), "-o",
                                             (dir / "out").string()};
            if (!viaEnvironment) {
                args.insert(args.begin(), {"-T", c.folder});
            }
            std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + c.folder};
            const std::vector<std::string> brisk = Brisk(args);
            argv.insert(argv.end(), brisk.begin(), brisk.end());
            const Result r = brisk::test_support::RunChild(viaEnvironment ? argv : brisk);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err.rfind("brisk-dedupe: " + c.folder + ": " + c.says, 0), 0U) << r.err;
            EXPECT_NE(r.err.find("choose another with -T or TMPDIR"), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(dir / "out"), "earlier\n");
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"file", "in", "out"}));
        }
    }
}

// --window cuts at CR LF only, as the window does: a list with LF ends but
// no CR LF is one line there. The run goes on as the window's would, and says
// why once; a list with any CR LF, or without LF, says nothing.
TEST(CliReporting, WindowWarnsOnceOfAListWithoutCrLf) {
    const std::string warning = "has LF line ends but no CR LF; --window cuts at CR LF only";
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        bool warns;
    } cases[] = {
        {"LF ends", "b\na\nb\n", {}, true},
        {"one LF", "\n", {}, true},
        {"LF ends, quiet", "b\na\n", {"-q"}, false},
        {"LF ends, with the figures", "b\na\n", {"-v"}, true},
        {"CR LF ends", "b\r\na\r\nb", {}, false},
        {"CR LF first, then LF", "b\r\na\nc\n", {}, false},
        {"LF first, a CR LF later", "b\na\r\nc\n", {}, false},
        {"no line end", "abc", {}, false},
        {"empty", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        WriteFile(dir / "in", c.input);
        std::vector<std::string> args = {"--window"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back((dir / "in").string());
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The window's output all the same: its lines, cut at CR LF.
        args.push_back("-q");
        const Result plain = RunCli(args);
        EXPECT_EQ(r.out, plain.out);
        if (c.input.find('\n') != std::string::npos && c.input.find('\r') == std::string::npos) {
            EXPECT_EQ(r.out, c.input + "\r\n") << "the list is one line";
        }
        std::size_t warnings = 0;
        for (std::size_t at = r.err.find(warning); at != std::string::npos;
             at = r.err.find(warning, at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warns ? 1U : 0U) << r.err;
        if (c.warns) {
            EXPECT_EQ(
                r.err.rfind("brisk-dedupe: warning: " + (dir / "in").string() + " " + warning, 0),
                0U)
                << r.err;
        }
    }
}

}  // namespace
