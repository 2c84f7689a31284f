// brisk-dedupe's set operations and extra outputs through the real binary:
// -x, --intersect, -D, -c and --by-count, in a table of cases and against a
// plain model on random lists with mixed line ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "support/set_model.h"
#include "word_input/code_page.h"

namespace {

using namespace brisk::cli_test;
namespace fs = std::filesystem;
using namespace std::string_literals;

// The figures of a run with -x or --intersect: the window's three, then the
// distinct lines left out and the lines written.
std::string SetFiguresPattern(int lines, int unique, int excluded) {
    return "Lines: " + std::to_string(lines) + "\nDuplicates: " + std::to_string(lines - unique) +
           "\nUnique Items: " + std::to_string(unique) + "\nExcluded: " + std::to_string(excluded) +
           "\nWritten: " + std::to_string(unique - excluded) + "\nDupes removed in [0-9.]+ secs!\n";
}

struct SetCase {
    const char* name;
    std::map<std::string, std::string> files;  // name -> bytes, in the run's folder
    // Arguments; "@name" is the path of that file, "@dups" of the -D output.
    std::vector<std::string> args;
    std::string output;
    std::string duplicates;  // checked when the args name @dups
    std::string figures;     // a pattern; empty: not checked
};

const std::vector<SetCase>& SetCases() {
    static const std::vector<SetCase> cases = {
        {"exclude",
         {{"in", "b\na\nc\nb\nd\n"}, {"x", "c\nx\n"}},
         {"@in", "-x", "@x"},
         "a\nb\nd\n",
         "",
         SetFiguresPattern(5, 4, 1)},
        {"exclude, keep order",
         {{"in", "b\na\nc\nb\nd\n"}, {"x", "c\nx\n"}},
         {"-k", "@in", "--exclude=@x"},
         "b\na\nd\n",
         "",
         ""},
        {"exclude a CR LF list from a Unix list",
         {{"in", "b\na\nc\n"}, {"x", "c\r\nb\r\n"}},
         {"@in", "-x", "@x"},
         "a\n",
         "",
         ""},
        {"exclude a Unix list from a CR LF list",
         {{"in", "b\r\na\r\nc\r\n"}, {"x", "c\nb\n"}},
         {"@in", "-x", "@x"},
         "a\r\n",
         "",
         ""},
        {"a Unix list keeps the CR of a CR LF line: it is another line",
         {{"in", "a\r\nb\r\n"}, {"x", "b\na\r\n"}},
         {"@in", "-x", "@x"},
         "a\r\n",
         "",
         ""},
        {"intersect a CR LF input with a Unix list",
         {{"in", "b\r\na\r\nc\r\nb\r\n"}, {"i", "c\nb\nz"}},
         {"-k", "@in", "--intersect", "@i", "-D", "@dups"},
         "b\r\nc\r\n",
         "b\r\n",
         ""},
        {"intersect a Unix input with a CR LF list, removed occurrences",
         {{"in", "b\na\nc\nb\na\n"}, {"i", "a\r\nb\r\n"}},
         {"-k", "@in", "--intersect", "@i", "-D", "@dups"},
         "b\na\n",
         "b\na\n",
         ""},
        {"exclude a Unix list from a CR LF input, removed occurrences",
         {{"in", "b\r\na\r\nb\r\nc\r\na\r\n"}, {"x", "a\n"}},
         {"-k", "@in", "-x", "@x", "-D", "@dups"},
         "b\r\nc\r\n",
         "b\r\n",
         ""},
        {"exclude two lists",
         {{"in", "a\nb\nc\nd\n"}, {"x1", "a\n"}, {"x2", "d"}},
         {"-x", "@x1", "@in", "-x", "@x2"},
         "b\nc\n",
         "",
         SetFiguresPattern(4, 4, 2)},
        {"exclude a list without line end",
         {{"in", "a\nb\n"}, {"x", "b"}},
         {"@in", "-x@x"},
         "a\n",
         "",
         ""},
        {"exclude an empty list",
         {{"in", "b\na\n"}, {"x", ""}},
         {"@in", "-x", "@x"},
         "a\nb\n",
         "",
         ""},
        {"intersect",
         {{"in", "b\na\nc\nb\nd\n"}, {"i", "d\nb\nz\n"}},
         {"@in", "--intersect", "@i"},
         "b\nd\n",
         "",
         SetFiguresPattern(5, 4, 2)},
        {"intersect two lists: a line must be in both",
         {{"in", "b\na\nc\nd\n"}, {"i1", "a\nb\nc\n"}, {"i2", "c\r\nb\r\nz\r\n"}},
         {"-k", "@in", "--intersect=@i1", "--inter", "@i2"},
         "b\nc\n",
         "",
         ""},
        {"intersect and exclude",
         {{"in", "a\nb\nc\nd\n"}, {"i", "a\nc\nd\n"}, {"x", "c\n"}},
         {"@in", "--intersect", "@i", "-x", "@x"},
         "a\nd\n",
         "",
         ""},
        {"removed occurrences",
         {{"in", "b\na\nb\nc\na\nb\n"}},
         {"-k", "@in", "-D", "@dups"},
         "b\na\nc\n",
         "b\na\nb\n",
         ""},
        {"removed occurrences, sorted output, CR LF",
         {{"in", "b\r\na\r\nb\r\nc\r\na\r\nb"}},
         {"@in", "--duplicates=@dups"},
         "a\r\nb\r\nc\r\n",
         "b\r\na\r\nb\r\n",
         ""},
        {"removed occurrences across inputs: the output's line end",
         {{"in1", "x\ny\n"}, {"in2", "y\r\nx\r\nz\r\n"}},
         {"-k", "@in1", "@in2", "-D", "@dups"},
         "x\ny\nz\n",
         "y\nx\n",
         ""},
        {"removed occurrences of the written lines only",
         {{"in", "b\na\nb\na\n"}, {"x", "a\n"}},
         {"-k", "@in", "-x", "@x", "-D", "@dups"},
         "b\n",
         "b\n",
         ""},
        {"no removed occurrence: an empty file",
         {{"in", "a\nb\n"}},
         {"@in", "-D", "@dups"},
         "a\nb\n",
         "",
         ""},
        {"counts, sorted", {{"in", "b\na\nb\n"}}, {"-c", "@in"}, "      1 a\n      2 b\n", "", ""},
        {"counts, keep order, CR LF",
         {{"in", "b\r\na\r\nb\r\n"}},
         {"-ck", "@in"},
         "      2 b\r\n      1 a\r\n",
         "",
         ""},
        {"counts of an empty line",
         {{"in", "\n\nx\n\n"}},
         {"--count", "@in"},
         "      3 \n      1 x\n",
         "",
         ""},
        {"by count, ties in order of first occurrence",
         {{"in", "c\nb\na\nb\nd\na\ne\n"}},
         {"--by-count", "@in"},
         "b\na\nc\nd\ne\n",
         "",
         ""},
        {"by count with counts",
         {{"in", "c\nb\na\nb\nd\na\ne\nb\n"}},
         {"--by-count", "-c", "@in"},
         "      3 b\n      2 a\n      1 c\n      1 d\n      1 e\n",
         "",
         ""},
        {"by count, counts, exclude and duplicates at once",
         {{"in", "c\nb\na\nb\nd\na\ne\nb\n"}, {"x", "a\n"}},
         {"--by-count", "-c", "@in", "-x", "@x", "-D", "@dups"},
         "      3 b\n      1 c\n      1 d\n      1 e\n",
         "b\nb\n",
         ""},
        {"empty input with every option",
         {{"in", ""}, {"x", "a\n"}, {"i", "a\n"}},
         {"-c", "@in", "-x", "@x", "--intersect", "@i", "-D", "@dups"},
         "",
         "",
         SetFiguresPattern(0, 0, 0)},
    };
    return cases;
}

// prefix and a number (appended: gcc 12 warns falsely on "literal" + string).
std::string Name(const char* prefix, std::size_t i) {
    std::string name(prefix);
    name.append(std::to_string(i));
    return name;
}

std::vector<std::string> Substitute(const std::vector<std::string>& args, const Dir& dir) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        std::string s = a;
        const std::size_t at = s.find('@');
        if (at != std::string::npos) {
            s = s.substr(0, at) + (dir / s.substr(at + 1)).string();
        }
        out.push_back(s);
    }
    return out;
}

TEST(CliSets, Table) {
    for (const SetCase& c : SetCases()) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        for (const auto& [name, bytes] : c.files) {
            WriteFile(dir / name, bytes);
        }
        // The figures with -v; a plain run that succeeds says nothing.
        std::vector<std::string> args = Substitute(c.args, dir);
        if (!c.figures.empty()) {
            args.insert(args.begin(), "-v");
        }
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.output);
        const bool dups =
            std::find(c.args.begin(), c.args.end(), "@dups") != c.args.end() ||
            std::find(c.args.begin(), c.args.end(), "--duplicates=@dups") != c.args.end();
        if (dups) {
            EXPECT_EQ(ReadFile(dir / "dups"), c.duplicates);
        }
        if (!c.figures.empty()) {
            EXPECT_TRUE(Matches(r.err, c.figures)) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        for (const auto& [name, bytes] : c.files) {
            EXPECT_EQ(ReadFile(dir / name), bytes) << name << " was changed";
        }
    }
}

// A list to exclude may be standard input; the output and the removed
// occurrences go through the atomic writer, so either may be an input.
TEST(CliSets, StandardInputAsAListAndOutputsOverInputs) {
    const Dir dir;
    WriteFile(dir / "in", "b\na\nb\nc\n");
    WriteFile(dir / "x", "c\n");
    Result r = RunCli({"-q", (dir / "in").string(), "-x", "-"}, Stdin{dir / "x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "a\nb\n");

    r = RunCli({"-q", "-k", (dir / "in").string(), "-o", (dir / "in").string(), "-D",
                (dir / "x").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "in"), "b\na\nc\n");
    EXPECT_EQ(ReadFile(dir / "x"), "b\n");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in", "x"}));
}

// The removed occurrences and the output are one file under two names: a
// usage error, before anything is read or written.
TEST(CliSets, DuplicatesAndOutputAsOneFileUnderTwoNames) {
    const Dir dir;
    WriteFile(dir / "in", "a\na\n");
    fs::create_directory(dir / "sub");
    const std::string out = (dir / "out").string();
    for (const std::string& other :
         {(dir / "." / "out").string(), (dir / "sub" / ".." / "out").string()}) {
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(other + (exists ? ", existing" : ""));
            if (exists) {
                WriteFile(dir / "out", "earlier\n");
            } else {
                fs::remove(dir / "out");
            }
            const Result r = RunCli({(dir / "in").string(), "-o", out, "-D", other});
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(
                r.err.rfind("brisk-dedupe: '--duplicates' and the output name the same file", 0),
                0U)
                << r.err;
            EXPECT_EQ(ReadFile(dir / "out"), exists ? "earlier\n" : "");
            EXPECT_EQ(fs::exists(dir / "out"), exists);
        }
    }
    fs::create_symlink(dir / "out", dir / "link");
    const Result r = RunCli({(dir / "in").string(), "-o", out, "-D", (dir / "link").string()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
}

// A list to read from standard input when that was closed at the start.
TEST(CliSets, ListFromAClosedStandardInput) {
    const Dir dir;
    WriteFile(dir / "in", "a\nb\n");
    const std::string cmd = std::string(BRISK_DEDUPE_PATH) + " " + (dir / "in").string() +
                            " -x - <&- 2>" + (dir / "err").string();
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
    EXPECT_EQ(ReadFile(dir / "err"), "brisk-dedupe: standard input: Bad file descriptor\n");
}

// ---------------------------------------------------------------------------
// Lists read from pipes and FIFOs, whose size is not known beforehand: read
// in buffers that grow while the list goes on and cut into chunks of whole
// lines, each spread over the workers in blocks. A list whose size lies at or
// near any of these sizes must give the same lines as the same bytes in a
// file.

// Writes bytes into a pipe or a FIFO from a thread of its own, then closes it.
// A reader that ends early only ends the writing (SIGPIPE is held off in the
// thread), and a FIFO that nobody opens is given up after a while.
class Feeder {
  public:
    Feeder(std::string bytes, int fd) : bytes_(std::move(bytes)) {
        thread_ = std::thread([this, fd] { Write(fd); });
    }
    Feeder(std::string bytes, fs::path fifo) : bytes_(std::move(bytes)) {
        thread_ = std::thread([this, fifo] {
            int fd = -1;
            for (int tries = 0; fd < 0 && tries < 30000; ++tries) {
                fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, 0);
                Write(fd);
            }
        });
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    ~Feeder() { thread_.join(); }

  private:
    void Write(int fd) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::size_t done = 0;
        while (done < bytes_.size()) {
            const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
            if (n <= 0 && errno != EINTR) {
                break;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        ::close(fd);
    }

    std::string bytes_;
    std::thread thread_;
};

// Whether `line` is one of the lines of an LF list (whose last line may lack
// its LF).
bool ListHolds(const std::string& list, const std::string& line) {
    const std::string whole = "\n" + line + "\n";
    return list.starts_with(line + "\n") || list == line || list.find(whole) != std::string::npos ||
           (list.size() > line.size() && list.ends_with(whole.substr(0, whole.size() - 1)));
}

TEST(CliSets, ListsFromPipesAndFifosAroundEveryBufferSize) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = kKiB * kKiB;
    // A pipe's buffer, a block of lines, every buffer of a list of unknown
    // size as it doubles, and a chunk.
    const std::size_t bounds[] = {64 * kKiB, 256 * kKiB, kMiB,     2 * kMiB,
                                  4 * kMiB,  8 * kMiB,   16 * kMiB};
    // The list: numbered lines of 9 bytes, so that the bounds fall inside
    // lines and on line ends alike.
    std::string pattern;
    const auto listOf = [&](std::size_t size) {
        while (pattern.size() < size) {
            char line[32];
            std::snprintf(line, sizeof line, "w%07zu\n", pattern.size() / 9);
            pattern += line;
        }
        return pattern.substr(0, size);
    };
    enum class Via { StandardInput, DevStdin, Fifo };
    int run = 0;
    for (const std::size_t bound : bounds) {
        for (const std::size_t size : {bound - 1, bound, bound + 1}) {
            // Each size through another way in, and the two set operations.
            const Via via = static_cast<Via>(run % 3);
            const bool exclude = (run / 3 + run) % 2 == 0;
            ++run;
            SCOPED_TRACE("size " + std::to_string(size) + ", way " +
                         std::to_string(static_cast<int>(via)) +
                         (exclude ? ", -x" : ", --intersect"));
            const std::string list = listOf(size);
            // The input: the line, the list's lines around every bound
            // below its size, its last line (cut short or not), and lines
            // that it does not hold.
            std::vector<std::string> in = {"abcdefghi", "w0000000", "absent"};
            for (const std::size_t b : bounds) {
                for (std::size_t at = b > 20 ? b - 20 : 0; at < std::min(size, b + 20); at += 9) {
                    in.push_back(list.substr(at / 9 * 9, 8));
                }
            }
            const std::size_t lastStart = (size - 1) / 9 * 9;
            in.push_back(list.substr(lastStart, size - lastStart - (list.back() == '\n' ? 1 : 0)));
            char whole[32];
            std::snprintf(whole, sizeof whole, "w%07zu", lastStart / 9);
            in.emplace_back(whole);
            std::string input;
            std::string expected;
            std::vector<std::string> seen;
            for (const std::string& line : in) {
                input += line + "\n";
                if (std::find(seen.begin(), seen.end(), line) != seen.end()) {
                    continue;
                }
                seen.push_back(line);
                if (ListHolds(list, line) != exclude) {
                    expected += line + "\n";
                }
            }

            const Dir dir;
            WriteFile(dir / "in", input);
            std::vector<std::string> args = {"-k", (dir / "in").string(),
                                             exclude ? "-x" : "--intersect"};
            std::optional<Feeder> feeder;
            Stdin stdinOf;
            int fds[2] = {-1, -1};
            if (via == Via::Fifo) {
                ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
                args.push_back((dir / "fifo").string());
                feeder.emplace(list, dir / "fifo");
            } else {
                ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                args.emplace_back(via == Via::StandardInput ? "-" : "/dev/stdin");
                stdinOf.fd = fds[0];
                feeder.emplace(list, fds[1]);
            }
            args.insert(args.end(), {"-o", (dir / "out").string()});
            const Result r = RunCli(args, stdinOf);
            if (fds[0] >= 0) {
                ::close(fds[0]);
            }
            feeder.reset();
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(ReadFile(dir / "out"), expected);
            std::vector<std::string> names = {"in", "out"};
            if (via == Via::Fifo) {
                names.insert(names.begin(), "fifo");
            }
            EXPECT_EQ(dir.Names(), names);
        }
    }
}

// A list that cannot be read: exit 1, its name and the cause, the output and
// the removed occurrences untouched, no temporary file left. (A folder is
// no list for --intersect; for -x it stands for the files in it, and a path
// through a file is the unreadable one.)
TEST(CliSets, UnreadableListsFailBeforeAnyOutput) {
    for (const char* option : {"-x", "--intersect"}) {
        SCOPED_TRACE(option);
        const Dir dir;
        WriteFile(dir / "in", "a\nb\n");
        WriteFile(dir / "out", "earlier\n");
        WriteFile(dir / "dups", "earlier dups\n");
        fs::create_directory(dir / "folder");
        const std::string unreadable = std::string(option) == "-x" ? (dir / "in" / "list").string()
                                                                   : (dir / "folder").string();
        for (const std::string& list : {(dir / "missing").string(), unreadable}) {
            const Result r = RunCli({(dir / "in").string(), option, list, "-o",
                                     (dir / "out").string(), "-D", (dir / "dups").string()});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err.rfind("brisk-dedupe: " + list + ": ", 0), 0U) << r.err;
            EXPECT_EQ(ReadFile(dir / "out"), "earlier\n");
            EXPECT_EQ(ReadFile(dir / "dups"), "earlier dups\n");
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dups", "folder", "in", "out"}));
        }
    }
}

// ---------------------------------------------------------------------------
// Against a plain model: random inputs and lists, each with its own line end
// (CR LF, LF, and CR LF lists with lone LFs inside lines).

std::string RandomList(std::mt19937& rng, int lines, const std::vector<std::string>& pool,
                       const std::string& eol) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        std::string w = pool[rng() % pool.size()];
        if (eol == "\n") {
            std::erase(w, '\n');
        }
        text += w + eol;
    }
    if (rng() % 3 == 0 && !text.empty()) {
        text.resize(text.size() - eol.size());  // a last line without line end
    }
    return text;
}

// A line is let through when no exclude list holds it and every intersect list does.
bool Passes(const std::string& line, const std::vector<std::string>& exclude,
            const std::vector<std::string>& intersect) {
    const auto holds = [&](const std::string& list) {
        const std::vector<std::string> lines = brisk::reference::LinesOf(list);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    return std::none_of(exclude.begin(), exclude.end(), holds) &&
           std::all_of(intersect.begin(), intersect.end(), holds);
}

TEST(CliSets, AgreeWithAPlainModel) {
    std::mt19937 rng(17);
    const std::string alphabet = "abAB \x80\xff\r\n"s + '\0';
    std::vector<std::string> pool;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        const int len = static_cast<int>(rng() % 5);
        for (int j = 0; j < len; ++j) {
            w += alphabet[rng() % alphabet.size()];
        }
        // A CR LF inside would cut the word in a CR LF list, a CR before the
        // LF that ends it would change a Unix list's line end.
        std::string::size_type at;
        while ((at = w.find("\r\n")) != std::string::npos) {
            w.erase(at, 2);
        }
        while (!w.empty() && w.back() == '\r') {
            w.pop_back();
        }
        pool.push_back(w);
    }
    for (int round = 0; round < 30; ++round) {
        const auto eol = [&] { return rng() % 2 == 0 ? "\r\n"s : "\n"s; };
        std::vector<std::string> inputs;
        for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
            inputs.push_back(RandomList(rng, static_cast<int>(rng() % 3000), pool, eol()));
        }
        std::vector<std::string> exclude;
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
            exclude.push_back(RandomList(rng, static_cast<int>(rng() % 100), pool, eol()));
        }
        std::vector<std::string> intersect;
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
            intersect.push_back(RandomList(rng, static_cast<int>(rng() % 2000), pool, eol()));
        }
        const bool byCount = rng() % 3 == 0;
        const bool keep = !byCount && rng() % 2 == 0;
        const bool count = rng() % 2 == 0;
        const bool dups = rng() % 2 == 0;
        const unsigned threads = 1 + static_cast<unsigned>(rng() % 4);
        // Every other round in the window's order; the others in byte order.
        const bool codePage = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round));

        const Dir dir;
        std::vector<std::string> args = {"-q", "-j", std::to_string(threads)};
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            WriteFile(dir / Name("in", i), inputs[i]);
            args.push_back((dir / Name("in", i)).string());
        }
        for (std::size_t i = 0; i < exclude.size(); ++i) {
            WriteFile(dir / Name("x", i), exclude[i]);
            args.insert(args.end(), {"-x", (dir / Name("x", i)).string()});
        }
        for (std::size_t i = 0; i < intersect.size(); ++i) {
            WriteFile(dir / Name("i", i), intersect[i]);
            args.insert(args.end(), {"--intersect", (dir / Name("i", i)).string()});
        }
        if (keep) {
            args.emplace_back("-k");
        }
        if (byCount) {
            args.emplace_back("--by-count");
        }
        if (count) {
            args.emplace_back("-c");
        }
        if (dups) {
            args.insert(args.end(), {"-D", (dir / "dups").string()});
        }
        if (codePage) {
            args.emplace_back("--collate=cp1252");
        }
        const Result r = RunCli(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto order = byCount    ? brisk::reference::SetOrder::ByCount
                           : keep     ? brisk::reference::SetOrder::Input
                           : codePage ? brisk::reference::SetOrder::Codes
                                      : brisk::reference::SetOrder::Bytes;
        const brisk::reference::SetRun want = brisk::reference::SetOutput(
            inputs, exclude, intersect, order, count, brisk::reference::LineEndOf(inputs[0]));
        EXPECT_TRUE(r.out == want.output) << "output differs";
        if (dups) {
            EXPECT_TRUE(ReadFile(dir / "dups") == want.duplicates) << "duplicates differ";
        }
        if (dups && !count) {
            // Apart from the model: the output and the removed occurrences
            // together hold every line of the inputs that the lists let
            // through, each as often as there.
            const std::string eol = brisk::reference::LineEndOf(inputs[0]);
            // (A line of a later input may hold the output's line end: both
            // sides are cut at it alike.)
            std::string passed;
            for (const std::string& in : inputs) {
                for (const std::string& l : brisk::reference::LinesOf(in)) {
                    if (Passes(l, exclude, intersect)) {
                        passed += l + eol;
                    }
                }
            }
            std::vector<std::string> given = brisk::reference::Lines(passed, eol, true);
            std::vector<std::string> written = brisk::reference::Lines(r.out, eol, true);
            for (std::string& l : brisk::reference::Lines(ReadFile(dir / "dups"), eol, true)) {
                written.push_back(std::move(l));
            }
            std::sort(given.begin(), given.end());
            std::sort(written.begin(), written.end());
            EXPECT_TRUE(written == given) << "the output and the duplicates are not the input";
        }
    }
}

}  // namespace
