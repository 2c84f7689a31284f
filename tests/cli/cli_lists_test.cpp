// The options that name lists indirectly, through the real binary:
// --files0-from against GNU sort's own (its output, and its messages for the
// faults that both treat as usage errors), -x FOLDER and -X FILE against a
// plain model of the set operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support/set_model.h"

namespace {

using namespace brisk::cli_test;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Every "@" in an argument or a list of names stands for the run's folder
// and a slash: "@a.txt" is the path of a.txt there.
std::string Expand(const std::string& text, const Dir& dir) {
    std::string out;
    for (const char c : text) {
        if (c == '@') {
            out += dir.path().string() + "/";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& args, const Dir& dir) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        out.push_back(Expand(a, dir));
    }
    return out;
}

// Two plain lists, one with a name that holds a LF and a blank, and a list
// of 2 MiB (partitioned under -m 1M).
void WriteInputs(const Dir& dir) {
    WriteFile(dir / "a.txt", "b\na\nb\n");
    WriteFile(dir / "odd\n name.txt", "c\na\n");
    std::string big;
    for (int i = 0; big.size() < (std::size_t{2} << 20); ++i) {
        big += std::to_string(static_cast<long long>(i) * 7919 % 50000) + "\xe9\n";
    }
    WriteFile(dir / "big.txt", big);
}

struct Files0Case {
    const char* name;
    std::string names;               // the file of names, "@" expanded
    bool fromStdin;                  // --files0-from=- with the names on standard input
    std::vector<std::string> extra;  // our other options
    // Empty: the same output, status and message as sort -u; else our
    // status and message (sort's differ: it fails with 2 on a file that
    // cannot be read, where a failure of the work is 1 here).
    std::string ownMessage;
    int ownStatus = 0;
};

TEST(Files0From, AsGnuSortReadsIt) {
    const Files0Case cases[] = {
        {"two names, each ended by a NUL", "@a.txt\0@odd\n name.txt\0"s, false, {}, "", 0},
        {"the last name without its NUL", "@a.txt\0@odd\n name.txt"s, false, {}, "", 0},
        {"a name twice", "@a.txt\0@a.txt\0"s, false, {}, "", 0},
        {"names from standard input", "@odd\n name.txt\0@a.txt\0"s, true, {}, "", 0},
        {"over the memory limit", "@big.txt\0@a.txt\0"s, false, {"-m", "1M", "-T", "@"}, "", 0},
        {"an empty name", "@a.txt\0\0@a.txt\0"s, false, {}, "", 0},
        {"an empty name first", "\0@a.txt\0"s, false, {}, "", 0},
        {"no name at all", "", false, {}, "", 0},
        {"no name on standard input", "", true, {}, "", 0},
        {"a name '-'", "@a.txt\0-\0"s, false, {}, "", 0},
        {"a name '-' on standard input", "-\0"s, true, {}, "", 0},
        {"a missing input",
         "@a.txt\0@missing\0"s,
         false,
         {},
         "brisk-dedupe: @missing: No such file or directory\n",
         1},
    };
    for (const Files0Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        WriteInputs(dir);
        WriteFile(dir / "names", Expand(c.names, dir));
        const std::string from = c.fromStdin ? "-" : (dir / "names").string();
        Stdin in;
        if (c.fromStdin) {
            in.file = dir / "names";
        }
        std::vector<std::string> args = {"-q", "--files0-from=" + from};
        for (const std::string& a : ExpandAll(c.extra, dir)) {
            args.push_back(a);
        }
        const Result ours = RunCli(args, in);
        if (!c.ownMessage.empty()) {
            EXPECT_EQ(ours.exitCode, c.ownStatus);
            EXPECT_EQ(ours.err, Expand(c.ownMessage, dir));
            EXPECT_EQ(ours.out, "");
            continue;
        }
        brisk::test_support::ChildStdio io;
        io.stdinFile = in.file;
        const Result sort = brisk::test_support::RunChild(
            {"env", "LC_ALL=C", "sort", "-u", "--files0-from=" + from}, io);
        EXPECT_EQ(ours.exitCode, sort.exitCode) << ours.err;
        EXPECT_TRUE(ours.out == sort.out) << ours.out.size() << " bytes, sort " << sort.out.size();
        std::string theirs = sort.err;
        if (theirs.starts_with("sort: ")) {
            theirs.replace(0, 4, "brisk-dedupe");
        }
        EXPECT_EQ(ours.err, theirs);
        if (sort.exitCode == 0) {
            EXPECT_GT(sort.out.size(), 3U);
        }
    }
}

// -k keeps the names' order; the window's run takes one FILE, not a list.
TEST(Files0From, KeepsTheOrderOfTheNames) {
    const Dir dir;
    WriteInputs(dir);
    WriteFile(dir / "names", Expand("@odd\n name.txt\0@a.txt\0"s, dir));
    const Result r = RunCli({"-q", "-k", "--files0-from", (dir / "names").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "c\na\nb\n");
}

struct ExcludeCase {
    const char* name;
    std::vector<std::string> args;      // "@" expanded; the input is @in.txt unless named
    std::string names;                  // the file @names (for -X), "@" expanded
    std::vector<std::string> inputs;    // the model's inputs: files of the folder
    std::vector<std::string> excluded;  // the model's exclude lists: files of the folder
    std::string message;                // a failure's message, "@" expanded; status 1
};

TEST(ExcludeLists, FoldersAndFilesOfNames) {
    const ExcludeCase cases[] = {
        {"a folder: every regular file in it, links followed",
         {"@in.txt", "-x", "@old"},
         "",
         {"in.txt"},
         {"old/1.txt", "old/2.txt", "old/.hidden", "other.txt"},
         ""},
        {"a folder with a slash",
         {"@in.txt", "-x@old/"},
         "",
         {"in.txt"},
         {"old/1.txt", "old/2.txt", "old/.hidden", "other.txt"},
         ""},
        {"an empty folder excludes nothing", {"@in.txt", "-x", "@empty"}, "", {"in.txt"}, {}, ""},
        {"a file of names, an empty line skipped",
         {"@in.txt", "-X", "@names"},
         "@old/1.txt\n\n@old/sub/3.txt\n",
         {"in.txt"},
         {"old/1.txt", "old/sub/3.txt"},
         ""},
        {"a file of names without a final LF, and a folder in it",
         {"--exclude-from=@names", "@in.txt"},
         "@other.txt\n@old",
         {"in.txt"},
         {"other.txt", "old/1.txt", "old/2.txt", "old/.hidden", "other.txt"},
         ""},
        {"names from standard input",
         {"@in.txt", "-X", "-"},
         "@old/2.txt\n",
         {"in.txt"},
         {"old/2.txt"},
         ""},
        {"-x and -X together",
         {"@in.txt", "-x", "@other.txt", "-X", "@names"},
         "@old/1.txt\n",
         {"in.txt"},
         {"other.txt", "old/1.txt"},
         ""},
        // What the shell makes of '-x old/*.txt': one list to exclude, the
        // others inputs.
        {"-x takes one FILE: the next name is an input",
         {"-x", "@old/1.txt", "@old/2.txt", "@in.txt"},
         "",
         {"old/2.txt", "in.txt"},
         {"old/1.txt"},
         ""},
        {"a missing name in the file of names",
         {"@in.txt", "-X", "@names"},
         "@old/1.txt\n@nowhere\n",
         {},
         {},
         "brisk-dedupe: @nowhere: No such file or directory\n"},
        {"a missing file of names",
         {"@in.txt", "-X", "@no-names"},
         "",
         {},
         {},
         "brisk-dedupe: @no-names: No such file or directory\n"},
    };
    for (const ExcludeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        WriteFile(dir / "in.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
        fs::create_directories(dir / "old" / "sub");
        fs::create_directory(dir / "empty");
        WriteFile(dir / "old" / "1.txt", "a\n");
        WriteFile(dir / "old" / "2.txt", "c\r\nx\r\n");
        WriteFile(dir / "old" / ".hidden", "e");
        WriteFile(dir / "old" / "sub" / "3.txt", "g\nb\n");
        WriteFile(dir / "other.txt", "h\n");
        fs::create_symlink("../other.txt", dir / "old" / "link");
        fs::create_symlink("nowhere", dir / "old" / "broken");
        ASSERT_EQ(::mkfifo((dir / "old" / "fifo").c_str(), 0600), 0);  // left out, never opened
        Stdin in;
        if (!c.names.empty()) {
            WriteFile(dir / "names", Expand(c.names, dir));
            in.file = dir / "names";
        }
        const Result r = RunCli(ExpandAll(c.args, dir), in);
        if (!c.message.empty()) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, Expand(c.message, dir));
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> inputs;
        for (const std::string& f : c.inputs) {
            inputs.push_back(ReadFile(dir / f));
        }
        std::vector<std::string> excluded;
        for (const std::string& f : c.excluded) {
            excluded.push_back(ReadFile(dir / f));
        }
        const brisk::reference::SetRun want =
            brisk::reference::SetOutput(inputs, excluded, {}, brisk::reference::SetOrder::Bytes,
                                        false, brisk::reference::LineEndOf(inputs.front()));
        EXPECT_EQ(r.out, want.output);
    }
}

}  // namespace
