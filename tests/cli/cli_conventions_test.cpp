// brisk-dedupe's Unix conventions through the real binary: the option forms
// of getopt_long (grouped short options, attached and separate arguments,
// --opt=value, abbreviations, options anywhere, `--`), the output over one
// of the inputs, an empty path named as '', and a reader that goes away in
// the middle of the output in every mode, against sort's behaviour there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace brisk::cli_test;
namespace test_support = brisk::test_support;

struct ConventionCase {
    const char* name;
    std::map<std::string, std::string> files;  // name -> bytes, in the run's folder
    std::vector<std::string> args;             // run in that folder
    int exitCode;
    std::string out;
    std::string err;
    std::map<std::string, std::string> after;  // files changed or made by the run
};

const std::string kIn = "b\na\nb\nc\n";
const std::string kIn2 = "d\na\n";

const ConventionCase kCases[] = {
    // Short options grouped, with an argument attached or separate.
    {"-kq", {{"in", kIn}}, {"-kq", "in"}, 0, "b\na\nc\n", "", {}},
    {"-qkc", {{"in", kIn}}, {"-qkc", "in"}, 0, "      2 b\n      1 a\n      1 c\n", "", {}},
    {"-qj1: a group ending in an option with its argument",
     {{"in", kIn}},
     {"-qj1", "in"},
     0,
     "a\nb\nc\n",
     "",
     {}},
    {"-oFILE", {{"in", kIn}}, {"-q", "-oout", "in"}, 0, "", "", {{"out", "a\nb\nc\n"}}},
    {"-xFILE", {{"in", kIn}, {"x", "c\n"}}, {"-q", "-xx", "in"}, 0, "a\nb\n", "", {}},
    // Long options: --opt=value, --opt value, abbreviations.
    {"--output=FILE",
     {{"in", kIn}},
     {"--quiet", "--output=out", "in"},
     0,
     "",
     "",
     {{"out", "a\nb\nc\n"}}},
    {"abbreviated long options",
     {{"in", kIn}},
     {"--qui", "--keep", "--out", "out", "in"},
     0,
     "",
     "",
     {{"out", "b\na\nc\n"}}},
    // (--exclude itself has no abbreviation: every prefix of it is one of
    // --exclude-from too.)
    {"abbreviated --exclude-from=FILE",
     {{"in", kIn}, {"x", "c\n"}, {"names", "x\n"}},
     {"--exclude-f=names", "--q", "in"},
     0,
     "a\nb\n",
     "",
     {}},
    // Options anywhere: after and between the FILEs.
    {"options after the FILE", {{"in", kIn}}, {"in", "-k", "-q"}, 0, "b\na\nc\n", "", {}},
    {"options between the FILEs",
     {{"in", kIn}, {"in2", kIn2}},
     {"in", "-k", "in2", "-q"},
     0,
     "b\na\nc\nd\n",
     "",
     {}},
    // `--` ends the options: what follows is a FILE, whatever its name.
    {"-- then a FILE named -k", {{"-k", "z\ny\n"}}, {"-q", "--", "-k"}, 0, "y\nz\n", "", {}},
    {"-- then FILEs named -o and -q",
     {{"-o", "y\n"}, {"-q", "x\n"}},
     {"-q", "--", "-o", "-q"},
     0,
     "x\ny\n",
     "",
     {}},
    {"without --, a FILE named -k is an option", {{"-k", "z\ny\n"}}, {"-q", "-k"}, 0, "", "", {}},
    // -o may name one of the inputs, any of them.
    {"-o over the second input",
     {{"in", kIn}, {"in2", kIn2}},
     {"-q", "-k", "in", "in2", "-o", "in2"},
     0,
     "",
     "",
     {{"in2", "b\na\nc\nd\n"}}},
    {"-o over the first input",
     {{"in", kIn}, {"in2", kIn2}},
     {"-q", "in", "in2", "-o", "in"},
     0,
     "",
     "",
     {{"in", "a\nb\nc\nd\n"}}},
};

TEST(CliConventions, Table) {
    for (const ConventionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        for (const auto& [name, bytes] : c.files) {
            WriteFile(dir / name, bytes);
        }
        test_support::ChildStdio io;
        io.cwd = dir.path();
        const Result r = test_support::RunChild(Brisk(c.args), io);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::map<std::string, std::string> want = c.files;
        for (const auto& [name, bytes] : c.after) {
            want[name] = bytes;
        }
        std::map<std::string, std::string> got;
        for (const std::string& name : dir.Names()) {
            got[name] = ReadFile(dir / name);
        }
        EXPECT_EQ(got, want) << "the files after the run";
    }
}

// An empty path is named as '', whichever option gave it; nothing is written.
TEST(CliConventions, EmptyPathIsNamedAsTwoQuotes) {
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"in", ""},
        {"in", "-o", ""},
        {"in", "-x", ""},
        {"in", "--intersect="},
        {"in", "-D", ""},
        {"in", "-o", "out", "--duplicates="},
    };
    for (const auto& args : cases) {
        std::string name;
        for (const std::string& a : args) {
            name += "'" + a + "' ";
        }
        SCOPED_TRACE(name);
        const Dir dir;
        WriteFile(dir / "in", kIn);
        test_support::ChildStdio io;
        io.cwd = dir.path();
        const Result r = test_support::RunChild(Brisk(args), io);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "brisk-dedupe: '': No such file or directory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"in"});
    }
}

// `brisk-dedupe big | head -1`: the reader takes the first line and goes
// away while the run still writes. The run ends as sort's does in the same
// place (by SIGPIPE, the status a shell shows as 141), with no message, in
// every mode and engine; a -D file and -o are not at stake.
int FirstLineThenClose(const std::vector<std::string>& argv, const fs::path& err,
                       std::string& firstLine) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test_support::ChildStdio io;
    io.stdoutFd = fds[1];
    io.stderrFile = err;
    const pid_t pid = test_support::SpawnChild(argv, io);
    ::close(fds[1]);
    firstLine.clear();
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        firstLine += c;
    }
    ::close(fds[0]);
    return Wait(pid);
}

TEST(CliConventions, ReaderGoingAwayEndsTheRunAsSortsDoes) {
    const Dir dir;
    std::string big;
    for (int i = 0; i < 300000; ++i) {
        // 2 MB, far over a pipe's buffer, and w0 first when sorted.
        big += Numbered("w", static_cast<int>((i * 7919LL) % 200000)) + "\n";
    }
    WriteFile(dir / "big", big);
    WriteFile(dir / "x", "w1\n");
    const std::string in = (dir / "big").string();
    std::string line;
    const int sorts = FirstLineThenClose({"sort", in}, dir / "sort.err", line);
    EXPECT_EQ(line, "w0");
    EXPECT_EQ(ReadFile(dir / "sort.err"), "");
    ASSERT_EQ(sorts, 128 + SIGPIPE) << "sort itself does not end by SIGPIPE here";

    const std::vector<std::vector<std::string>> modes = {
        {},
        {"-k"},
        {"--window"},
        {"-c"},
        {"--by-count"},
        {"-x", (dir / "x").string()},
        {"--intersect", in},
        {"-D", (dir / "dups").string()},
        {"-j", "1"},
        {"-m", "1M", "-T", dir.path().string()},  // over partitions on disk
        {"-k", "-m", "1M", "-T", dir.path().string()},
    };
    for (const auto& mode : modes) {
        for (const bool quiet : {false, true}) {
            std::vector<std::string> args = mode;
            std::string name;
            for (const std::string& a : mode) {
                name += a + " ";
            }
            SCOPED_TRACE(name + (quiet ? "-q" : "(figures on)"));
            if (quiet) {
                args.emplace_back("-q");
            }
            args.push_back(in);
            EXPECT_EQ(FirstLineThenClose(Brisk(args), dir / "err", line), sorts);
            EXPECT_FALSE(line.empty());
            // No message; --window only says that it reads this list as
            // one line.
            const bool window = mode == std::vector<std::string>{"--window"};
            EXPECT_TRUE(
                Matches(ReadFile(dir / "err"), window && !quiet ? WindowLfWarning(in, big) : ""))
                << ReadFile(dir / "err");
        }
    }
    fs::remove(dir / "dups");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"big", "err", "sort.err", "x"}))
        << "a temporary file was left behind";
}

}  // namespace
