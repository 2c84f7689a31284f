// brisk-dedupe against the tools whose output it promises to match on plain
// lists: `LC_ALL=C sort -u` (alphabetised), `mawk '!seen[$0]++'` (-k),
// `sort | uniq -c` (--count) and the same counts in input order from mawk
// (-c -k), on seeded ASCII LF lists with the awkward
// cases: empty lines, blanks, prefixes of one another, a last line with and
// without its line end, several FILEs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using brisk::test_support::ReadFile;
using brisk::test_support::WriteFile;
using Dir = brisk::test_support::TempDir;
using brisk::cli_test::Quote;

// Runs a shell command; its standard output goes to `out`. Returns the exit status.
int Shell(const std::string& command, const fs::path& out) {
    const std::string line = command + " > " + Quote(out.string()) + " 2>/dev/null";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HavePeer(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A seeded ASCII list: printable words with blanks and tabs, empty lines,
// words that are prefixes of others, many repeats.
std::string AsciiList(std::uint32_t seed, int lines, bool finalEnd) {
    std::mt19937 rng(seed);
    const std::string alphabet = "abcAB z09 \t~!_";
    std::vector<std::string> pool;
    for (int i = 0; i < lines / 3 + 1; ++i) {
        std::string w;
        const int len = static_cast<int>(rng() % 7);
        for (int j = 0; j < len; ++j) {
            w += alphabet[rng() % alphabet.size()];
        }
        pool.push_back(w);
        if (rng() % 4 == 0) {
            pool.push_back(w + "x");  // a line and its extension
        }
    }
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += pool[rng() % pool.size()];
        if (i + 1 < lines || finalEnd) {
            text += '\n';
        }
    }
    return text;
}

struct ListCase {
    std::uint32_t seed;
    int lines;
    bool finalEnd;
};

const ListCase kLists[] = {
    {1, 0, false},    {2, 1, false},    {3, 1, true},      {4, 2, true},     {5, 1000, true},
    {6, 1000, false}, {7, 20000, true}, {8, 60000, false}, {9, 60000, true},
};

struct PeerCase {
    const char* name;
    const char* peer;               // the program that must be installed
    std::vector<std::string> ours;  // our options
    std::string theirs;             // the peer's command before the file names
    std::string theirsAfter;        // and after them
};

const PeerCase kPeers[] = {
    {"alphabetised = LC_ALL=C sort -u", "sort", {}, "cat", " | LC_ALL=C sort -u"},
    {"keep order = mawk '!seen[$0]++'", "mawk", {"-k"}, "mawk '!seen[$0]++'", ""},
    {"counts = sort | uniq -c", "uniq", {"-c"}, "cat", " | LC_ALL=C sort | LC_ALL=C uniq -c"},
    {"counts in input order = mawk's counts",
     "mawk",
     {"-c", "-k"},
     "mawk '!($0 in n) {o[++k] = $0} {n[$0]++} END {for (i = 1; i <= k; i++) printf \"%7d %s\\n\", "
     "n[o[i]], o[i]}'",
     ""},
};

TEST(AgainstPeers, OneFile) {
    for (const PeerCase& p : kPeers) {
        if (!HavePeer(p.peer)) {
            ADD_FAILURE() << p.peer << " is missing (scripts/install-deps.sh installs it)";
            continue;
        }
        for (const ListCase& l : kLists) {
            SCOPED_TRACE(std::string(p.name) + ", seed " + std::to_string(l.seed) + ", " +
                         std::to_string(l.lines) + " lines" + (l.finalEnd ? ", final LF" : ""));
            const Dir dir;
            WriteFile(dir / "in.txt", AsciiList(l.seed, l.lines, l.finalEnd));
            std::string ours = Quote(BRISK_DEDUPE_PATH) + " -q";
            for (const std::string& o : p.ours) {
                ours += " " + o;
            }
            ASSERT_EQ(Shell(ours + " " + Quote((dir / "in.txt").string()), dir / "ours"), 0);
            ASSERT_EQ(Shell(p.theirs + " " + Quote((dir / "in.txt").string()) + p.theirsAfter,
                            dir / "theirs"),
                      0);
            const std::string theirs = ReadFile(dir / "theirs");
            EXPECT_EQ(ReadFile(dir / "ours"), theirs);
            if (l.lines > 100) {
                EXPECT_GT(theirs.size(), 100U);  // the comparison is not between two empty files
            }
        }
    }
}

// Several FILEs are one list, as cat joins them: a last line without a line
// end stays a line of its own (cat would run it into the next file's first
// line, so the peers are given the files with their ends completed).
TEST(AgainstPeers, SeveralFiles) {
    for (const PeerCase& p : kPeers) {
        if (!HavePeer(p.peer)) {
            ADD_FAILURE() << p.peer << " is missing";
            continue;
        }
        SCOPED_TRACE(p.name);
        const Dir dir;
        std::string ours = Quote(BRISK_DEDUPE_PATH) + " -q";
        for (const std::string& o : p.ours) {
            ours += " " + o;
        }
        std::string joined;
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::string name = std::string("in").append(1, static_cast<char>('0' + i));
            const std::string list = AsciiList(20 + i, 3000, i % 2 == 0);
            WriteFile(dir / name, list);
            joined += list + (list.empty() || list.back() == '\n' ? "" : "\n");
            ours.append(" ").append(Quote((dir / name).string()));
        }
        WriteFile(dir / "joined", joined);
        ASSERT_EQ(Shell(ours, dir / "ours"), 0);
        ASSERT_EQ(Shell(p.theirs + " " + Quote((dir / "joined").string()) + p.theirsAfter,
                        dir / "theirs"),
                  0);
        EXPECT_EQ(ReadFile(dir / "ours"), ReadFile(dir / "theirs"));
    }
}

// Byte order is LC_ALL=C sort -u's on every byte, in memory and over the
// memory limit (-m; a list of 2 MiB is partitioned under 1 MiB), and
// --collate=bytes says so; --collate=cp1252 is another order on such a list.
TEST(AgainstPeers, ByteOrderOnEveryByte) {
    std::mt19937 rng(31);
    std::vector<std::string> pool;
    for (int i = 0; i < 40000; ++i) {
        std::string w(1 + rng() % 12, '\0');
        for (char& c : w) {
            do {
                c = static_cast<char>(rng() % 256);
            } while (c == '\n' || c == '\r');
        }
        pool.push_back(w);
    }
    std::string list;
    while (list.size() < (std::size_t{2} << 20)) {
        list += pool[rng() % pool.size()] + "\n";
    }
    const Dir dir;
    WriteFile(dir / "in.txt", list);
    const std::string in = Quote((dir / "in.txt").string());
    ASSERT_EQ(Shell("LC_ALL=C sort -u " + in, dir / "theirs"), 0);
    const std::string theirs = ReadFile(dir / "theirs");
    const std::string temp = Quote(dir.path().string());
    const std::string over = "-m 1M -T " + temp;
    const std::pair<std::string, bool> runs[] = {
        {"", true},
        {"--collate=bytes", true},
        {over, true},
        {over + " --collate=bytes -j 3", true},
        {"--collate=cp1252", false},
        {over + " --collate=cp1252", false},
    };
    for (const auto& [options, same] : runs) {
        SCOPED_TRACE(options);
        ASSERT_EQ(Shell(Quote(BRISK_DEDUPE_PATH) + " -q " + options + " " + in, dir / "ours"), 0);
        const std::string ours = ReadFile(dir / "ours");
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(ours == theirs, same);
    }
}

}  // namespace
