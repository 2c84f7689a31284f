// brisk-dedupe through the real binary: what it writes, the figures it
// prints, its exit codes and error texts, on small fixtures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "support/reference_model.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"
#include "word_output/output_passes.h"

namespace {

using namespace brisk::cli_test;
namespace fs = std::filesystem;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// What a run writes, and its figures.

struct OutputCase {
    const char* name;
    // These stand between -v and the file names, except in the form that puts "-" at the very
    // front.
    std::vector<std::string> options;
    std::string input;
    std::string output;
    int lines;
    int unique;
};

// The window's run (--window): cut at CR LF only, a final line end begins an
// empty last line, output always with CR LF.
const std::vector<OutputCase>& WindowCases() {
    // Built on the first call and kept until the process ends, so a reference to the table or to
    // one of its cases stays valid for every test that loops over it.
    static const std::vector<OutputCase> cases = {
        {"alphabetised, trailing line end gives an empty first line",
         {"--window"},
         "b\r\na\r\nb\r\n",
         "\r\na\r\nb\r\n",
         4,
         3},
        {"keep order b a b a c",
         {"--window", "-k"},
         "b\r\na\r\nb\r\na\r\nc",
         "b\r\na\r\nc\r\n",
         5,
         3},
        {"keep order long option", {"--window", "--keep-order"}, "b\r\na\r\nb", "b\r\na\r\n", 3, 2},
        {"alphabetised b a b a c", {"--window"}, "b\r\na\r\nb\r\na\r\nc", "a\r\nb\r\nc\r\n", 5, 3},
        {"one line without line end", {"--window"}, "x", "x\r\n", 1, 1},
        {"all lines equal, keep order", {"--window", "-k"}, "q\r\nq\r\nq\r\nq", "q\r\n", 4, 1},
        {"empty input writes an empty output", {"--window"}, "", "", 0, 0},
        {"empty input, keep order", {"--window", "-k"}, "", "", 0, 0},
        {"just a line end is two empty lines", {"--window"}, "\r\n", "\r\n", 2, 1},
        {"a Unix list is one line", {"--window"}, "b\na\nb\n", "b\na\nb\n\r\n", 1, 1},
        {"--crlf is the window's own cutting", {"--window", "--crlf"}, "b\r\n", "\r\nb\r\n", 2, 2},
        {"a lone CR or LF stays inside a CR LF line",
         {"--window", "-k"},
         "a\r\r\nb\nc\r\na\r\r\n",
         "a\r\r\nb\nc\r\n\r\n",
         4,
         3},
        {"case and trailing blanks count, capitals first",
         {"--window"},
         "b\r\na \r\nA\r\na\r\nB",
         "A\r\nB\r\na\r\na \r\nb\r\n",
         5,
         5},
        // Windows-1252 order: 0x81 is U+0081, 0xFF is U+00FF, 0x80 is the euro sign U+20AC.
        {"high bytes sort by their code page codes",
         {"--window"},
         "\x80\r\n\xff\r\nz\r\n\x81\r\n\x80",
         "z\r\n\x81\r\n\xff\r\n\x80\r\n",
         5,
         4},
        {"--window takes its own order named",
         {"--window", "--collate=cp1252"},
         "\x80\r\n\xff\r\nz\r\n\x81\r\n\x80",
         "z\r\n\x81\r\n\xff\r\n\x80\r\n",
         5,
         4},
        {"a NUL byte is an ordinary character",
         {"--window"},
         "a\0b\r\na\r\na\0b\r\na\0"s,
         "a\r\na\0\r\na\0b\r\n"s,
         4,
         3},
        {"a line repeated at 3 and 40 is written once, at 3",
         {"--window", "-k"},
         [] {
             // L0 to L59, with a second L3 where L40 would stand. That makes 60 lines of which 59
             // are distinct, the figures given below.
             std::string s;
             for (int i = 0; i < 60; ++i) {
                 s += (i == 40 ? "L3"s : Numbered("L", i)) + "\r\n";
             }
             // The last CR LF is cut off: under --window it would begin an empty line, and the run
             // would count 61 lines and 60 unique.
             return s.substr(0, s.size() - 2);
         }(),
         [] {
             // Place 40 is left out altogether: the L3 there is a repeat, and L40 itself never
             // occurs in the input. The last line, L59, ends with CR LF here although the input's
             // last line has none, because the output ends its lines itself.
             std::string s;
             for (int i = 0; i < 60; ++i) {
                 if (i != 40) {
                     s += Numbered("L", i) + "\r\n";
                 }
             }
             return s;
         }(),
         60,
         59},
        // 000000..000032 ascending, the same descending, then x: every first
        // occurrence is kept, so the numbers come out ascending.
        {"ascending then descending keeps first occurrences",
         {"--window", "-k"},
         [] {
             // 33 numbers up, the same 33 down and x make 67 lines; 33 numbers and x make 34
             // unique. A formatted line takes 9 bytes with its terminating NUL, so 16 are enough.
             std::string s;
             char buf[16];
             for (int i = 0; i <= 32; ++i) {
                 std::snprintf(buf, sizeof buf, "%06d\r\n", i);
                 s += buf;
             }
             // Starting at 32 again puts the two 000032 lines side by side, while the two 000000
             // lines are 65 places apart, so near and far repeats are both covered.
             for (int i = 32; i >= 0; --i) {
                 std::snprintf(buf, sizeof buf, "%06d\r\n", i);
                 s += buf;
             }
             return s + "x";
         }(),
         [] {
             // The descending half adds nothing to the output, and x, new at the very end, still
             // comes last. It gains the CR LF that it lacks in the input.
             std::string s;
             char buf[16];
             for (int i = 0; i <= 32; ++i) {
                 std::snprintf(buf, sizeof buf, "%06d\r\n", i);
                 s += buf;
             }
             return s + "x\r\n";
         }(),
         67,
         34},
    };
    return cases;
}

// The command line's own cutting: --eol=auto by default, a final line end
// ends the last line, the output takes the first input's line end.
const std::vector<OutputCase>& UnixCases() {
    // With auto the first LF of the text decides the cut. In "a\nb\r\nc\nb\r" it follows no CR, so
    // the cut is at LF and the lines are a, b CR, c and b CR: 4 lines, 3 unique, and the CR
    // belongs to the line when lines are compared. In "a\r\nb\nc\r\na\r\n" it follows a CR, so b
    // LF c is a single line.
    static const std::vector<OutputCase> cases = {
        {"a Unix list is deduplicated, no CR LF added", {}, "b\na\nb\n", "a\nb\n", 3, 2},
        {"Unix list, keep order", {"-k"}, "b\na\nb\n", "b\na\n", 3, 2},
        {"a CR LF list keeps CR LF, no empty line", {}, "b\r\na\r\nb\r\n", "a\r\nb\r\n", 3, 2},
        {"CR LF, keep order, last line without line end",
         {"-k"},
         "b\r\na\r\nb\r\nc",
         "b\r\na\r\nc\r\n",
         4,
         3},
        {"empty input gives empty output", {}, "", "", 0, 0},
        {"empty input, keep order", {"-k"}, "", "", 0, 0},
        {"no LF at all: one line, written with LF", {}, "x\ry", "x\ry\n", 1, 1},
        {"a lone LF is one empty line", {}, "\n", "\n", 1, 1},
        {"a lone CR LF is one empty line", {}, "\r\n", "\r\n", 1, 1},
        {"two empty lines", {}, "\n\n", "\n", 2, 1},
        {"an empty line and a word, sorted", {}, "a\n\n", "\na\n", 2, 2},
        {"first LF after a CR: lone LFs stay inside lines",
         {"-k"},
         "a\r\nb\nc\r\na\r\n",
         "a\r\nb\nc\r\n",
         3,
         2},
        {"first LF after no CR: a CR before LF stays in the line",
         {},
         "a\nb\r\nc\nb\r",
         "a\nb\r\nc\n",
         4,
         3},
        {"--crlf on a Unix list: one line", {"--crlf"}, "a\nb\n", "a\nb\n\r\n", 1, 1},
        {"--eol=crlf", {"--eol=crlf"}, "a\r\na\r\n", "a\r\n", 2, 1},
        {"--lf on a CR LF list keeps the CRs", {"--lf"}, "b\r\na\r\nb\r\n", "a\r\nb\r\n", 3, 2},
        {"--eol=lf, keep order, lone CR",
         {"--eol", "lf", "-k"},
         "b\na\r\nb\na",
         "b\na\r\na\n",
         4,
         3},
        {"--eol=auto given", {"--eol=auto"}, "b\na\nb", "a\nb\n", 3, 2},
        {"high bytes and NUL sort by their code page codes",
         {"--collate=cp1252"},
         "\x80\n\xff\nz\n\x81\n\x80\na\0\n"s,
         "a\0\nz\n\x81\n\xff\n\x80\n"s,
         6,
         5},
        {"high bytes and NUL sort by their values by default",
         {},
         "\x80\n\xff\nz\n\x81\n\x80\na\0\n"s,
         "a\0\nz\n\x80\n\x81\n\xff\n"s,
         6,
         5},
        // C3 84 is UTF-8 for Ä, C3 A9 for é.
        {"UTF-8 in code point order, as LC_ALL=C sort",
         {"--collate=bytes"},
         "\xc3\xa9"
         "clair\n\xc3\x84"
         "pfel\nzebra\n",
         "zebra\n\xc3\x84"
         "pfel\n\xc3\xa9"
         "clair\n",
         3,
         3},
        {"UTF-8 in the window's order: 0x84 is U+201E, after 0xA9",
         {"--collate=cp1252"},
         "\xc3\x84"
         "pfel\n\xc3\xa9"
         "clair\nzebra\n",
         "zebra\n\xc3\xa9"
         "clair\n\xc3\x84"
         "pfel\n",
         3,
         3},
        {"--collate does not change the input order of -k",
         {"-k", "--collate=cp1252"},
         "\x80\n\x81\n\x80\n",
         "\x80\n\x81\n",
         3,
         2},
        {"20000 lines with a final line end are 20000 lines",
         {"-k"},
         [] {
             // The numbers run from 0 to 14999 and then from 0 to 4999 again, so the last 5000
             // lines are repeats.
             std::string s;
             for (int i = 0; i < 20000; ++i) {
                 s += Numbered("w", i % 15000) + "\n";
             }
             return s;
         }(),
         [] {
             // The first 15000 lines of the input hold every distinct one, in this order, so with
             // -k they are the whole output.
             std::string s;
             for (int i = 0; i < 15000; ++i) {
                 s += Numbered("w", i) + "\n";
             }
             return s;
         }(),
         20000,
         15000},
    };
    return cases;
}

std::vector<OutputCase> AllOutputCases() {
    // A copy, so that appending below leaves the shared table of window cases as it is.
    std::vector<OutputCase> all = WindowCases();
    // Both calls return the same static table, so the two iterators belong to one vector; a
    // function returning a fresh vector by value would break this.
    all.insert(all.end(), UnixCases().begin(), UnixCases().end());
    return all;
}

// Each case gets a folder of its own, so that the listing at the end shows exactly what this one
// run left behind, and no output of an earlier case can pass for this one's.
TEST(CliOutput, FileToFileTable) {
    for (const OutputCase& c : AllOutputCases()) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        WriteFile(dir / "in.txt", c.input);
        // -v is given wherever standard error is matched against the figures; the runs that pass
        // -q instead expect none.
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back((dir / "in.txt").string());
        args.insert(args.end(), {"-o", (dir / "out.txt").string()});
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.txt"), c.output);
        EXPECT_EQ(ReadFile(dir / "in.txt"), c.input) << "the input was changed";
        // WindowLfWarning looks at the text alone and would give its pattern for a Unix list in
        // any mode. The option therefore decides first whether a warning is due: "b\na\nb\n" must
        // bring one with --window and none without it.
        const bool window =
            std::find(c.options.begin(), c.options.end(), "--window") != c.options.end();
        const std::string warning =
            window ? WindowLfWarning((dir / "in.txt").string(), c.input) : "";
        // The pattern has to match the whole of standard error, so a missing warning, an extra
        // message or the figures printed before the warning fail the case.
        EXPECT_TRUE(Matches(r.err, warning + FiguresPattern(c.lines, c.unique))) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.txt", "out.txt"}))
            << "a temporary file was left behind";
    }
}

// Standard input and output: with no FILE and no -o, with "-" for both, and
// with the options after the FILE.
TEST(CliOutput, StandardInputToStandardOutputTable) {
    for (const OutputCase& c : AllOutputCases()) {
        // Form 0 names neither input nor output, form 1 names both as "-", and form 2 puts "-" in
        // front of -v and the options, so that options after an operand must still be recognised.
        // In each form the child's standard input is in.txt, and the result must be the same.
        for (const int form : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", form " + std::to_string(form));
            const Dir dir;
            WriteFile(dir / "in.txt", c.input);
            std::vector<std::string> args = {"-v"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (form == 1) {
                args.insert(args.end(), {"-", "-o", "-"});
            } else if (form == 2) {
                args.insert(args.begin(), "-");
            }
            const Result r = RunCli(args, Stdin{dir / "in.txt"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, c.output);
            const bool window =
                std::find(c.options.begin(), c.options.end(), "--window") != c.options.end();
            // No path is known for this input, so the warning has to name it in words instead.
            const std::string warning = window ? WindowLfWarning("standard input", c.input) : "";
            EXPECT_TRUE(Matches(r.err, warning + FiguresPattern(c.lines, c.unique))) << r.err;
        }
    }
}

// Several FILEs are one list, joined as cat joins them, each cut at its own
// line end; the output takes the first one's.
struct JoinCase {
    // More than a label for the trace: the test compares it to pick out the case that passes one
    // path twice, so a change to that text must be made in both places.
    const char* name;
    std::vector<std::string> options;
    // The contents of in0, in1 and so on, passed in this order. The order matters twice: it
    // settles which occurrence -k keeps, and the first entry settles the line end of the output.
    std::vector<std::string> inputs;
    std::string output;
    int lines;
    int unique;
};

// No -o is given, so the joined list comes back on standard output. The line figure is the sum
// over the inputs, each cut by itself: "a\nb" and "c\n" are 2 and 1 lines, 3 in all, although no
// LF stands between b and c.
TEST(CliOutput, SeveralInputsAreOneList) {
    const JoinCase cases[] = {
        {"first occurrence is the first in FILE order",
         {"-k"},
         {"b\na\n", "c\nb\n", "a\nd"},
         "b\na\nc\nd\n",
         6,
         4},
        {"sorted", {}, {"b\na\n", "c\nb\n", "a\nd"}, "a\nb\nc\nd\n", 6, 4},
        {"CR LF first, then LF: each cut at its own, output CR LF",
         {"-k"},
         {"x\r\ny\r\n", "y\nz\n"},
         "x\r\ny\r\nz\r\n",
         4,
         3},
        {"LF first, then CR LF: output LF", {"-k"}, {"y\nz\n", "x\r\ny\r\n"}, "y\nz\nx\n", 4, 3},
        {"a last line without line end does not run into the next FILE",
         {"-k"},
         {"a\nb", "c\n"},
         "a\nb\nc\n",
         3,
         3},
        {"an empty first FILE has no line end: LF", {"-k"}, {"", "p\r\nq\r\n"}, "p\nq\n", 2, 2},
        {"--crlf cuts every FILE at CR LF",
         {"-k", "--crlf"},
         {"a\nb\n", "c\r\n"},
         "a\nb\n\r\nc\r\n",
         2,
         2},
        {"the same FILE twice", {}, {"b\na\n", "b\na\n"}, "a\nb\n", 4, 2},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const fs::path p = dir / ("in" + std::to_string(i));
            WriteFile(p, c.inputs[i]);
            args.push_back(p.string());
        }
        if (std::string(c.name) == "the same FILE twice") {
            // The paths are the last arguments, so counting back by the number of inputs reaches
            // the first of them. For {-v, in0, in1} that is index 3 - 2 = 1, and in1 gives way to
            // a second in0. The case's two inputs are equal, so its expected result holds for
            // either reading.
            args.back() = args[args.size() - c.inputs.size()];  // the first FILE
        }
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.output);
        EXPECT_TRUE(Matches(r.err, FiguresPattern(c.lines, c.unique))) << r.err;
    }
}

// Standard input among the FILEs, in its place.
TEST(CliOutput, StandardInputAmongTheInputs) {
    // The three contents differ so that the place of "-" shows in the result. Read as a, standard
    // input, b, the list is c b b d a c, which -k reduces to c b d a. Were standard input read
    // last, it would give c b a d.
    const Dir dir;
    WriteFile(dir / "a", "c\nb\n");
    WriteFile(dir / "b", "a\nc\n");
    WriteFile(dir / "stdin", "b\nd\n");
    const Result r =
        RunCli({"-q", "-k", (dir / "a").string(), "-", (dir / "b").string()}, Stdin{dir / "stdin"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "c\nb\nd\na\n");
}

// 7919 shares no factor with 50000, so i from 0 to 49999 meets every number below 50000 exactly
// once, in a scattered order, and the following 150000 lines repeat them. The largest product,
// 199999 * 7919 = 1583792081, still fits a 32-bit int.
TEST(CliOutput, StandardInputThroughAPipe) {
    // A pipe has no size to take beforehand: it is read to its end.
    std::string input;
    for (int i = 0; i < 200000; ++i) {
        input += Numbered("w", (i * 7919) % 50000) + "\r\n";
    }
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end under its own number. With a
    // copy of it open in the child, the pipe would never come to its end and the run would wait
    // for ever.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Dir dir;
    // The child has to be running before the writing starts: the input is well over a megabyte,
    // more than a pipe holds by default, so the writes below block until someone reads.
    const pid_t pid = Spawn({"-q", "-k", "--window", "-o", (dir / "out.txt").string()},
                            Stdin{std::nullopt, fds[0]}, dir / "stdout", dir / "stderr");
    ::close(fds[0]);
    std::size_t done = 0;
    // A write to a pipe may take fewer bytes than it was offered, so the rest is offered again
    // from where it stopped.
    while (done < input.size()) {
        const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    // Waiting comes after the write end is closed, since the child cannot finish before it has
    // seen the end of its input.
    EXPECT_EQ(Wait(pid), 0) << ReadFile(dir / "stderr");
    std::string expected;
    // The first 50000 values are all the distinct ones, already in the order of their first
    // occurrence.
    for (int i = 0; i < 50000; ++i) {
        expected += Numbered("w", (i * 7919) % 50000) + "\r\n";
    }
    // The extra CR LF is an empty line: the input ends with a line end, after which --window
    // counts one more line, and as the last new line it is written last.
    EXPECT_EQ(ReadFile(dir / "out.txt"), expected + "\r\n");
}

// Reads from fd until `want` bytes have come, the end, or 10 seconds.
std::string ReadAtLeast(int fd, std::size_t want) {
    // The result can be longer than `want`, since a read takes whatever is there up to 4096 bytes,
    // or shorter at the end of the data or the deadline. A caller that needs an exact length has
    // to cut it and compare.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        // Waiting 100 ms at a time brings the loop back to its deadline even when nothing arrives;
        // a plain read would block for as long as the writer stays silent. A timeout or a failed
        // poll merely starts another round.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of the data, with every write end closed; a negative value is an error.
        // Both end the reading with what has come so far.
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// '... | brisk-dedupe -k | head': in input order the lines are written as
// the input is read, so a reader that has what it wants ends the run of an
// input that would never end, by SIGPIPE, as with uniq.
TEST(CliOutput, InputOrderEndsWithItsReader) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const Dir capture;
    // The parent's copies of the child's two ends are closed right after this. A read end kept
    // open here would let the feeder block on a full pipe instead of failing once the child is
    // gone, and the join below would never return. A write end kept open would hide the child's
    // end from ReadAtLeast.
    const pid_t pid =
        Spawn({"-k", "-q"}, Stdin{std::nullopt, in[0]}, {}, capture / "stderr", out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // Distinct lines without end, until the run stops reading them.
    struct sigaction ignore {};
    // The feeder writes to a pipe whose reader is going to die, which would kill the whole test
    // process by SIGPIPE; ignored, the signal turns into a failed write. This is done after the
    // spawn because an ignored signal stays ignored across exec, and the child is meant to die of
    // it. The old setting is kept to be put back at the end.
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    // The descriptor is captured by value, and the thread uses nothing else of the test's. It
    // writes from a thread of its own because the main one has to read the output at the same
    // time; a single thread could block on one pipe while the child waits on the other.
    std::thread feeder([fd = in[1]] {
        for (std::uint64_t i = 0;; ++i) {
            const std::string line = std::to_string(i) + "\n";
            // Fails once the child, the last holder of the read end, has ended. That failure is
            // the feeder's way out of its loop.
            if (::write(fd, line.data(), line.size()) < 0) {
                return;
            }
        }
    });
    // Four lines of two bytes each. They have to arrive while the input is still open and growing,
    // so a run that read everything before it wrote would time out here with an empty string.
    EXPECT_EQ(ReadAtLeast(out[0], 8).substr(0, 8), "0\n1\n2\n3\n");
    ::close(out[0]);
    // Closing the read end makes the child's next write raise SIGPIPE. Wait gives a death by
    // signal as 128 plus the signal's number, as a shell does: 128 + 13 = 141 on Linux.
    EXPECT_EQ(Wait(pid), 128 + SIGPIPE);
    // The feeder is joined before its descriptor is closed and before SIGPIPE gets its old setting
    // back: until then it may still be writing, to a number that could be reused or under a signal
    // that would kill the test.
    feeder.join();
    ::close(in[1]);
    ::sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(ReadFile(capture / "stderr"), "");
}

TEST(CliOutput, QuietPrintsNothing) {
    const Dir dir;
    WriteFile(dir / "in.txt", "b\r\na\r\nb");
    // Both spellings write to the same out.txt, so the second run also replaces the first one's
    // output.
    for (const char* quiet : {"-q", "--quiet"}) {
        const Result r =
            RunCli({quiet, (dir / "in.txt").string(), "-o", (dir / "out.txt").string()});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(dir / "out.txt"), "a\r\nb\r\n");
    }
}

TEST(CliOutput, TimingsNameEveryPhase) {
    const Dir dir;
    WriteFile(dir / "in.txt", "b\r\na\r\nb");
    // -q silences the figures but not the timings, which were asked for by name. Standard error
    // must then consist of this one line.
    const Result r =
        RunCli({"-q", "--timings", (dir / "in.txt").string(), "-o", (dir / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Matches(
        r.err, "Timings: read [0-9.]+ s, split [0-9.]+ s, sort [0-9.]+ s, write [0-9.]+ s\n"))
        << r.err;
}

// The list is read and replaced under one name, so the run may not truncate it before its lines
// are taken. Sorted and with -k, b a b a c must come out complete, and the folder must hold the
// list alone, with no temporary beside it.
TEST(CliOutput, SameFileAsInputAndOutput) {
    for (const bool keep : {false, true}) {
        const Dir dir;
        WriteFile(dir / "list.txt", "b\r\na\r\nb\r\na\r\nc");
        std::vector<std::string> args = {"-q", (dir / "list.txt").string(), "-o",
                                         (dir / "list.txt").string()};
        if (keep) {
            args.insert(args.begin(), "-k");
        }
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "list.txt"), keep ? "b\r\na\r\nc\r\n" : "a\r\nb\r\nc\r\n");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"list.txt"});
    }
}

TEST(CliOutput, ReplacesAnExistingOutput) {
    const Dir dir;
    WriteFile(dir / "in.txt", "a");
    // Longer than the new content, so that writing over it without truncating or replacing it
    // would leave a visible tail.
    WriteFile(dir / "out.txt", "an old and much longer output\r\n\r\n\r\n");
    const Result r =
        RunCli({"-q", (dir / "in.txt").string(), "--output", (dir / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The input has no line end at all, in which case the output uses LF.
    EXPECT_EQ(ReadFile(dir / "out.txt"), "a\n");
}

// ---------------------------------------------------------------------------
// Against independent models, and against the window's own calls.

// A seeded list with the awkward characters: NUL, lone CR and LF, high bytes,
// empty lines, prefixes of one another, and many repeats.
std::string RandomList(std::uint32_t seed, const std::string& eol, int lines) {
    // The engine's sequence for a seed is fixed by the C++ standard, and taking remainders of it
    // directly avoids the library's distributions, whose results may differ between
    // implementations. A failing seed therefore gives the same list everywhere.
    std::mt19937 rng(seed);
    const std::string alphabet = "aAbz0 \x01\x7f\x80\x81\x9f\xa0\xff\r\n"s + '\0';
    std::vector<std::string> pool;
    // A quarter as many words as lines, plus one so that a short list has a word to draw from.
    // 30000 lines draw from 7501 words, about four times each on average. Lengths run from 0 to 8,
    // so empty and equal words turn up in the pool by themselves.
    for (int i = 0; i < lines / 4 + 1; ++i) {
        std::string w;
        const int len = static_cast<int>(rng() % 9);
        for (int j = 0; j < len; ++j) {
            w += alphabet[rng() % alphabet.size()];
        }
        // Neither mode may meet a line end inside a line of its own kind.
        std::string::size_type at;
        // The search starts afresh after each removal, because removing one line end can bring
        // another together: CR CR LF LF loses its middle pair and becomes CR LF.
        while ((at = w.find(eol)) != std::string::npos) {
            w.erase(at, eol.size());
        }
        if (eol == "\n") {
            std::erase(w, '\n');
        }
        pool.push_back(w);
    }
    std::string text;
    for (int i = 0; i < lines; ++i) {
        // The line end goes between lines and not after the last one. A caller that wants the text
        // to end with one adds it, which is how the two meanings of a final line end are told
        // apart.
        if (i > 0) {
            text += eol;
        }
        text += pool[rng() % pool.size()];
    }
    return text;
}

// Every line gets a line end, the last one too, as in the program's own output, and no lines give
// an empty string. This differs from RandomList, which only separates its lines.
std::string Join(const std::vector<std::string>& lines, const std::string& eol) {
    std::string s;
    for (const auto& l : lines) {
        s += l + eol;
    }
    return s;
}

// With --crlf and --lf (a final line end ends the last line) and in the
// window's run (it begins an empty one); alphabetised in byte order (the
// default), in the window's code order (--collate=cp1252, and --window).
TEST(CliOutput, AgreesWithIndependentModels) {
    // The third value is not a line end but a mark for the --window run, which cuts at CR LF like
    // the first. From here on lineEnd is what the text is built with, and eol just picks the
    // options.
    for (const std::string& eol : {"\r\n"s, "\n"s, "window"s}) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " " + eol);
            const Dir dir;
            const bool window = eol == "window";
            const std::string lineEnd = window ? "\r\n" : eol;
            // Every third list ends with a line end.
            const std::string input =
                RandomList(seed, lineEnd, 30000) + (seed % 3 == 0 ? lineEnd : "");
            WriteFile(dir / "in.txt", input);
            // The flag is true for --crlf and --lf, where a final line end closes the last line,
            // and false for the window's run, where an empty line follows it. Seed 3 is the one
            // whose text ends that way, so there the window's model has one line more.
            const std::vector<std::string> lines = brisk::reference::Lines(input, lineEnd, !window);

            // std::string compares its bytes as unsigned values: byte order.
            std::vector<std::string> bytewise = lines;
            // Sorting and then dropping equal neighbours is the plain way to the distinct lines,
            // and shares no code with the program under test.
            std::sort(bytewise.begin(), bytewise.end());
            bytewise.erase(std::unique(bytewise.begin(), bytewise.end()), bytewise.end());
            // Taken from the list that is already free of repeats, so only the order changes. Both
            // lists have the same length, which is why one count serves as the unique figure for
            // every mode below.
            std::vector<std::string> coded = bytewise;
            std::sort(coded.begin(), coded.end(), [](const std::string& a, const std::string& b) {
                return brisk::CompareCodes(a, b) < 0;
            });
            // Without this check a list on which both orders agree would let a run with the wrong
            // order pass. The alphabet makes a difference likely: 0x80 comes before 0xFF as a
            // byte, but after it by code, U+20AC against U+00FF.
            ASSERT_NE(coded, bytewise) << "the list does not tell the two orders apart";

            std::vector<std::string> firsts;
            std::unordered_set<std::string> seen;
            for (const auto& l : lines) {
                // insert reports true just for a line not seen before, so firsts keeps the input
                // order of first occurrences, the model for -k.
                if (seen.insert(l).second) {
                    firsts.push_back(l);
                }
            }

            const std::vector<std::string> cutting = {window        ? "--window"
                                                      : eol == "\n" ? "--lf"
                                                                    : "--crlf"};
            struct Mode {
                std::vector<std::string> options;
                // Points to one of the three models above, which outlive the loop over the modes,
                // so the long lists are not copied for each mode.
                const std::vector<std::string>* want;
            };
            // With no option the order depends on the cutting: codes for --window, bytes
            // otherwise. With -k the collation must make no difference, so both of those modes
            // expect the same list.
            const std::vector<Mode> modes = {
                {{}, window ? &coded : &bytewise},
                {{"--collate=cp1252"}, &coded},
                {{"-k"}, &firsts},
                {{"-k", "--collate=cp1252"}, &firsts},
            };
            for (const Mode& m : modes) {
                std::vector<std::string> args = {"-v"};
                args.insert(args.end(), cutting.begin(), cutting.end());
                args.insert(args.end(), m.options.begin(), m.options.end());
                args.insert(args.end(),
                            {(dir / "in.txt").string(), "-o", (dir / "out.txt").string()});
                std::string name;
                for (const std::string& o : m.options) {
                    name += " " + o;
                }
                SCOPED_TRACE("options" + name);
                const Result r = RunCli(args);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(ReadFile(dir / "out.txt"), Join(*m.want, lineEnd));
                // The figures must not depend on the order chosen: lines counts the repeats, and
                // the unique count is the same whether the output is sorted or in input order.
                EXPECT_TRUE(Matches(r.err, FiguresPattern(static_cast<int>(lines.size()),
                                                          static_cast<int>(bytewise.size()))))
                    << r.err;
            }
        }
    }
}

// The window loads with ReadTextFile and SplitText at CR LF, then sorts and
// writes with the same engine calls; the command line must give the same bytes.
TEST(CliOutput, ByteIdenticalToTheWindowsEngineCalls) {
    const Dir dir;
    const std::string input = RandomList(7, "\r\n", 100000);
    WriteFile(dir / "in.txt", input);
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep order" : "alphabetised");
        // A new list for each pass, since the alphabetised branch sorts the words themselves and a
        // second pass needs them in input order.
        brisk::WordList words;
        brisk::SplitText(brisk::ReadTextFile((dir / "in.txt").string()), words, brisk::kCrLf, -1, 0,
                         u"");
        const std::int32_t first = words.Lower();
        const std::int32_t last = words.Upper();
        // To keep the input order, an index array over the bounds goes through the sort and on to
        // the writer together with the words. The other branch hands the writer the words alone,
        // so they must have been sorted in place by then.
        if (keep) {
            brisk::IndexArray order;
            order.Create(first, last);
            brisk::modStableQuick::StableSortIndexed(words, order, first, last);
            brisk::WriteUniqueInOrder(words, order, first, last, (dir / "window.txt").string());
        } else {
            brisk::modStableQuick::StableSort(words, first, last);
            brisk::WriteSortedUnique(words, first, last, (dir / "window.txt").string());
        }
        // The same in.txt is read again by the binary, with --window so that the text is cut at CR
        // LF with a final line end beginning an empty line, as in the engine calls above.
        std::vector<std::string> args = {"-q", "--window", (dir / "in.txt").string(), "-o",
                                         (dir / "cli.txt").string()};
        if (keep) {
            args.insert(args.begin(), "-k");
        }
        const Result r = RunCli(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string window = ReadFile(dir / "window.txt");
        // Two empty files would also be equal, so the comparison below means something only when
        // the engine calls have written a list.
        EXPECT_FALSE(window.empty());
        // Compared as a bool on purpose: EXPECT_EQ would print both texts, of up to 100000 lines,
        // when they differ.
        EXPECT_TRUE(ReadFile(dir / "cli.txt") == window);
    }
}

// ---------------------------------------------------------------------------
// Help, version and usage errors.

TEST(CliUsage, HelpAndVersion) {
    for (const char* help : {"-h", "--help"}) {
        const Result r = RunCli({help});
        EXPECT_EQ(r.exitCode, 0);
        // The leading line break demands that the usage starts a line of its own and is not the
        // first line of the help.
        EXPECT_NE(r.out.find("\nUsage: brisk-dedupe [OPTION]... [FILE]...\n"), std::string::npos)
            << r.out;
        for (const char* part : {"--keep-order", "--lf", "--quiet", "--version", "Exit status"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
        EXPECT_EQ(r.err, "");
    }
    // "--vers" is a prefix that fits one long option only, so it is taken for --version. A prefix
    // that fits several, such as "--c", is a usage error.
    for (const char* version : {"-V", "--version", "--vers"}) {
        const Result v = RunCli({version});
        EXPECT_EQ(v.exitCode, 0);
        EXPECT_TRUE(Matches(v.out, "brisk-dedupe [0-9]+\\.[0-9]+\\.[0-9]+\n")) << v.out;
    }
}

// A write error on --help or --version is reported, with exit 1, as
// coreutils does; a closed standard output likewise.
TEST(CliUsage, HelpAndVersionReportAWriteError) {
    // On Linux every write to /dev/full fails with "No space left on device", which gives a write
    // error without filling a disk. Systems that lack the device skip the test.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    for (const char* option : {"--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(option);
        const Result r = RunCli({option}, {}, full);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: standard output: No space left on device\n");
    }
    ::close(full);
}

struct UsageCase {
    std::vector<std::string> args;
    // Only the first line differs from case to case; the two lines of usage that follow it are the
    // same for all, and the test appends them before it compares.
    std::string firstLine;
};

TEST(CliUsage, ErrorsExitWithTwoAndTouchNothing) {
    const Dir dir;
    // A readable input and a writable folder, so that the arguments alone can be the cause of an
    // error.
    WriteFile(dir / "in.txt", "a");
    const std::string in = (dir / "in.txt").string();
    const std::string out = (dir / "out.txt").string();
    // Some entries come in pairs that differ in one detail: "--bogus=1" is reported without its
    // value, and "-kY" shows that a bad letter is found behind a good one. The last three give
    // arguments that are valid singly but clash: one name for two outputs, or standard input for
    // two lists.
    const UsageCase cases[] = {
        {{"--bogus", in, "-o", out}, "brisk-dedupe: unrecognized option '--bogus'"},
        {{"--bogus=1", in, "-o", out}, "brisk-dedupe: unrecognized option '--bogus'"},
        {{"-Y", in, "-o", out}, "brisk-dedupe: invalid option -- 'Y'"},
        {{"-kY", in, "-o", out}, "brisk-dedupe: invalid option -- 'Y'"},
        {{in, "-o"}, "brisk-dedupe: option requires an argument -- 'o'"},
        {{in, "--output"}, "brisk-dedupe: option '--output' requires an argument"},
        {{in, "--quiet=yes", "-o", out},
         "brisk-dedupe: option '--quiet' doesn't allow an argument"},
        {{in, "--c", "-o", out},
         "brisk-dedupe: option '--c' is ambiguous; possibilities: '--crlf' '--count' '--collate'"},
        {{in, "--eol=cr", "-o", out},
         "brisk-dedupe: invalid argument 'cr' for '--eol'; valid arguments are 'auto', 'crlf', "
         "'lf' and 'any'"},
        {{in, "--window", in, "-o", out}, "brisk-dedupe: '--window' reads one FILE, not 2"},
        {{in, "--window", "--lf", "-o", out}, "brisk-dedupe: '--window' cuts at CR LF only"},
        {{in, "--window", "-c", "-o", out},
         "brisk-dedupe: '--window' is the window's run and takes no '--count'"},
        {{in, "-k", "--by-count", "-o", out},
         "brisk-dedupe: '--keep-order' and '--by-count' are two different orders; give one"},
        {{in, "-j", "0", "-o", out},
         "brisk-dedupe: invalid thread count '0' for '--threads'; give 1 to 4096"},
        {{in, "-m", "12X", "-o", out},
         "brisk-dedupe: invalid size '12X' for '--memory'; give bytes, a number with K, M, G or T "
         "(1.5G, 512MB), or a share of the memory (50%)"},
        {{in, "-D", out, "-o", out},
         "brisk-dedupe: '--duplicates' and the output name the same file, '" + out + "'"},
        {{in, "-D", "-"},
         "brisk-dedupe: '--duplicates' and the output name the same file, standard output"},
        {{"-", "-x", "-", "-o", out},
         "brisk-dedupe: standard input ('-') is given as more than one list"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.firstLine);
        const Result r = RunCli(c.args);
        // Exit status 2 is kept for wrong usage; failures during the work give 1. Scripts can tell
        // the two apart by it.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.firstLine +
                             "\nUsage: brisk-dedupe [OPTION]... [FILE]...\nTry 'brisk-dedupe "
                             "--help' for more information.\n");
        EXPECT_EQ(r.out, "");
        // Looked at after each case: an out.txt here would mean that the output was opened before
        // the arguments had been checked.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.txt"});
    }
}

// ---------------------------------------------------------------------------
// Failures during the work: exit 1, the program, the file and the cause, no
// partial output, the input and an earlier output unharmed.

TEST(CliFailure, MissingInput) {
    const Dir dir;
    // An earlier output with known content, which shows whether the failed run truncated or
    // replaced it.
    WriteFile(dir / "out.txt", "earlier\r\n");
    const std::string missing = (dir / "words.txt").string();
    const Result r = RunCli({missing, "-o", (dir / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 1);
    // The whole of standard error, so the usage lines must not follow here: the arguments were in
    // order, the file was not.
    EXPECT_EQ(r.err, "brisk-dedupe: " + missing + ": No such file or directory\n");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "earlier\r\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.txt"});
}

TEST(CliFailure, MissingOutputFolder) {
    const Dir dir;
    WriteFile(dir / "in.txt", "a\r\nb");
    const std::string out = (dir / "no-such-folder" / "out.txt").string();
    const Result r = RunCli({(dir / "in.txt").string(), "-o", out});
    EXPECT_EQ(r.exitCode, 1);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the program and the path. What stands between the path and the cause
    // is left open, and the count of line breaks below holds it to one line.
    EXPECT_EQ(r.err.rfind("brisk-dedupe: " + out + ": ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.txt"});
}

TEST(CliFailure, InputIsAFolder) {
    const Dir dir;
    // Opening a folder for reading succeeds on Linux and the failure comes with the read, so the
    // run must report an error at that later point too, and still leave no out.txt.
    fs::create_directory(dir / "folder");
    const Result r = RunCli({(dir / "folder").string(), "-o", (dir / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("brisk-dedupe: " + (dir / "folder").string() + ": ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"folder"});
}

TEST(CliFailure, OutputIsAFolder) {
    const Dir dir;
    WriteFile(dir / "in.txt", "a");
    fs::create_directory(dir / "folder");
    // A file inside the folder, so that a run which removed or replaced the folder to make room
    // for its output would be noticed.
    WriteFile(dir / "folder" / "keep.txt", "x");
    const Result r = RunCli({(dir / "in.txt").string(), "-o", (dir / "folder").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("brisk-dedupe: " + (dir / "folder").string() + ": ", 0), 0U) << r.err;
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder", "in.txt"}));
    EXPECT_EQ(ReadFile(dir / "folder" / "keep.txt"), "x");
}

TEST(CliFailure, UnreadableInputAndUnwritableFolder) {
    // The superuser may read and write regardless of the permission bits, so neither failure would
    // occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    const Dir dir;
    WriteFile(dir / "in.txt", "a");
    fs::permissions(dir / "in.txt", fs::perms::none);
    Result r = RunCli({(dir / "in.txt").string(), "-o", (dir / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "brisk-dedupe: " + (dir / "in.txt").string() + ": Permission denied\n");

    const Dir locked;
    WriteFile(dir / "ok.txt", "a");
    // Read and search permission stay, so the folder can still be listed for the check below, but
    // no file can be created in it. The input lies in the other folder, which leaves the output as
    // the only thing that can fail.
    fs::permissions(locked.path(), fs::perms::owner_read | fs::perms::owner_exec);
    r = RunCli({(dir / "ok.txt").string(), "-o", (locked / "out.txt").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(locked.Names().empty());
}

TEST(CliFailure, FullStandardOutput) {
    const Dir dir;
    WriteFile(dir / "in.txt", "b\r\na");
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Without -o the list goes to standard output, here the full device. This is the same failure
    // as for --help, reached through the writing of a list.
    const Result r = RunCli({(dir / "in.txt").string()}, {}, full);
    ::close(full);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "brisk-dedupe: standard output: No space left on device\n");
}

// '... | head': the reader of standard output goes away. The run ends
// quietly, by SIGPIPE as sort's does, and leaves no temporary file.
TEST(CliFailure, ClosedPipeEndsTheRunQuietly) {
    const Dir dir;
    WriteFile(dir / "in.txt", "b\r\na");
    for (const bool quiet : {false, true}) {
        int fds[2];
        // The read end is closed before the child starts, so the very first write to the pipe
        // raises SIGPIPE and the outcome does not depend on timing. The parent never writes to
        // this pipe and is not touched by the signal.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        std::vector<std::string> args = {(dir / "in.txt").string()};
        if (quiet) {
            args.emplace_back("-q");
        }
        const Result r = RunCli(args, {}, fds[1]);
        ::close(fds[1]);
        // A death by the signal itself, not exit 1 with a message about a broken pipe; the same is
        // expected with and without -q.
        EXPECT_EQ(r.exitCode, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.txt"});
    }
}

// A run interrupted while it waits for its input: the temporary output file
// exists by then (without a name, or with a hidden one) (the output is opened before any input is
// read, whatever the line end) and must go; an earlier output stays as it was.
TEST(CliFailure, InterruptedRunLeavesNoPartialOutput) {
    // Each way of cutting is tried with both signals, so that an output opened late in any of them
    // would show as a temporary that never appears.
    for (const char* eol : {"--crlf", "--lf", "--window", "--eol=auto"}) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(eol) + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
            const Dir dir;
            // The child's standard output and error are kept in a second folder, so that the
            // listing of the first shows the run's own files and nothing of the test's.
            const Dir capture;
            WriteFile(dir / "out.txt", "earlier\r\n");
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            const pid_t pid =
                Spawn({eol, "-o", (dir / "out.txt").string()}, Stdin{std::nullopt, fds[0]},
                      capture / "stdout", capture / "stderr");
            ::close(fds[0]);
            // Two lines, and the write end stays open until the child has been waited for. The run
            // can therefore not reach the end of its input and finish before the signal comes.
            ASSERT_EQ(::write(fds[1], "a\r\nb\r\n", 6), 6);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Looks every 5 ms, for 10 seconds at most, since the signal proves nothing until the
            // temporary is there. The process id goes along with the folder because a file without
            // a name does not show in a listing.
            while (TemporariesIn(pid, dir.path()).empty() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_EQ(TemporariesIn(pid, dir.path()).size(), 1U) << "no temporary file appeared";
            ::kill(pid, sig);
            // The run has to end by the signal as seen from outside, even though it cleans up
            // first: 130 for SIGINT and 143 for SIGTERM.
            EXPECT_EQ(Wait(pid), 128 + sig);
            ::close(fds[1]);
            EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.txt"});
            EXPECT_EQ(ReadFile(dir / "out.txt"), "earlier\r\n");
        }
    }
}

// Signals that no handler can catch (SIGKILL, the OOM killer's) and those
// that end a process without one (SIGXCPU at a CPU time limit, SIGUSR1,
// SIGALRM): the output's temporary has no name, so nothing of the run stays
// beside the output. The input is a FIFO that holds the run half-way through
// its reading, the output open by then.
TEST(CliFailure, KilledRunLeavesNothingBesideTheOutput) {
    // SIGXCPU dumps core; none is wanted here.
    const rlimit noCore{0, 0};
    // A limit of this process is inherited by the children it starts, so it is set once, ahead of
    // the first spawn. Both the soft and the hard limit become 0, and they stay so for the rest of
    // this test process.
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    for (const char* mode : {"-k", "--window"}) {
        for (const int sig : {SIGKILL, SIGXCPU, SIGUSR1, SIGALRM}) {
            SCOPED_TRACE(std::string(mode) + " " + strsignal(sig));
            const Dir dir;
            const Dir capture;
            WriteFile(dir / "out.txt", "earlier\r\n");
            // With the input under a name in the same folder, the FIFO is part of the listing
            // checked at the end.
            ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
            const pid_t pid =
                Spawn({mode, (dir / "fifo").string(), "-o", (dir / "out.txt").string()}, Stdin{},
                      capture / "stdout", capture / "stderr");
            // Opening a FIFO for writing blocks until a reader has it open, so this line also
            // waits for the child to get as far as opening its input.
            const int fifo = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            // 1 << 20 is 1048576 bytes without a line end, far more than a pipe holds by default.
            // The write below returns only after the child has taken most of them, and the open
            // write end then keeps it waiting for more.
            const std::string half(1 << 20, 'a');
            ASSERT_EQ(::write(fifo, half.data(), half.size()), static_cast<ssize_t>(half.size()));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (TemporariesIn(pid, dir.path()).empty() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // An EXPECT, so that after a failure the child is still killed and waited for rather
            // than left waiting on the FIFO.
            EXPECT_EQ(TemporariesIn(pid, dir.path()).size(), 1U) << "no temporary output seen";
            ::kill(pid, sig);
            // 137 for SIGKILL on Linux. None of the four leaves the run a chance to tidy up, so
            // whatever the folder shows next is what the system itself left behind.
            EXPECT_EQ(Wait(pid), 128 + sig);
            ::close(fifo);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "out.txt"}));
            EXPECT_EQ(ReadFile(dir / "out.txt"), "earlier\r\n");
        }
    }
}

}  // namespace
