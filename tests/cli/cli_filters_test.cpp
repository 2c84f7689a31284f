// The filters through the real binary: each against the Unix tool it
// mirrors (uniq -d, uniq -u, sort -f -u, sort -z -u, tr, awk's length, sed's
// CR) on a seeded list large enough to spill under -m 1M, in memory and over
// the limit, from a file and from a pipe; then a table of cases against
// plain expectations for what no tool does (Unicode case, $HEX[...], the
// figures, the usage errors).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace brisk::cli_test;
using namespace std::string_literals;

// A seeded list of `bytes` or more: words of letters of both cases and the
// ASCII signs between the capitals and the small letters ('[', '_', '`'),
// which sort -f orders as capitals, short and long ones, most repeated, a
// third of their letters uppered; every `separator` ends a word. With CR LF
// mixed in (`crs`), some words end in a CR before their LF.
std::string SeededList(std::uint32_t seed, std::size_t bytes, char separator, bool crs) {
    // The same seed gives the same list in each run, so a failure can be repeated. Adding,
    // dropping or moving a call of rng() changes all that follows it in the list.
    std::mt19937 rng(seed);
    // The separator itself is never in the alphabet, so a word is never cut in two. With NUL as
    // separator a LF may stand inside a word, which shows whether -z treats it as a plain byte.
    const std::string alphabet = separator == '\0' ? "abcxyzAB_[`\n " : "abcxyzAB_[` ";
    std::vector<std::string> pool(60000);
    for (std::string& w : pool) {
        // Lengths run from 0 to 8, so about one pool word in nine is empty and the list holds
        // empty lines as well.
        const std::size_t n = rng() % 9;
        for (std::size_t i = 0; i < n; ++i) {
            w += alphabet[rng() % alphabet.size()];
        }
    }
    std::string text;
    // The size is tested before a word is added, so the text always ends in a separator and passes
    // `bytes` by a few characters at most.
    while (text.size() < bytes) {
        // Two draws skew the choice: the inner one sets a bound from 1 to 60000, the outer one an
        // index below it. Index 0 is within reach of every bound, index 59999 only of the bound
        // 60000. So words at the front repeat often and those at the back stay rare, which gives
        // both -d and -u lines to write.
        std::string w = pool[rng() % (1 + rng() % pool.size())];
        for (char& c : w) {
            // The change is made in a copy, so one pool word enters the list under several
            // spellings: "abc" may come as "abc", "Abc" or "aBC". Without them -i, --lower and
            // --upper would have little to join.
            if (c >= 'a' && c <= 'z' && rng() % 3 == 0) {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        text += w;
        // The draw happens only with `crs`, and about half of the words then end in CR before the
        // separator. The same word therefore comes both with and without its CR, and --eol=any has
        // to make them one.
        if (crs && rng() % 2 == 0) {
            text += '\r';
        }
        text += separator;
    }
    return text;
}

// The two flags stand last and default to false, so a row for a plain LF list gives three strings
// only.
struct PeerCase {
    const char* name;
    // Pasted into a shell command without quotes, so that the shell splits "-d -c" into two
    // options.
    std::string ours;    // our options
    std::string theirs;  // the peer's pipeline, reading "$in"
    bool nul = false;    // the list's words end at NUL
    bool crs = false;    // and some of its LFs follow a CR
};

TEST(FiltersAgainstPeers, InMemoryAndOverTheLimit) {
    // An awk program left open in its END loop: each row adds the condition and the closing part.
    // o holds the distinct lines in the order first met, n their counts; `in` is tested before
    // n[$0]++ makes the entry, so only a first occurrence enters o. For the lines b, a, b it gives
    // o = b, a with the counts 2 and 1: "> 1" prints b, "== 1" prints a.
    const std::string awkFirsts =
        "mawk '!($0 in n) {o[++k] = $0} {n[$0]++} END {for (i = 1; i <= k; i++) if (";
    // LC_ALL=C makes sort and uniq compare bytes; under another locale their order and their idea
    // of equal lines could differ from the expected byte order. The pipelines with mawk alone, or
    // tr and mawk, keep the order of the input, as the -k rows need.
    const PeerCase cases[] = {
        {"-d = uniq -d", "-d", "LC_ALL=C sort \"$in\" | LC_ALL=C uniq -d"},
        {"-u = uniq -u", "-u", "LC_ALL=C sort \"$in\" | LC_ALL=C uniq -u"},
        {"-d -c = uniq -c -d", "-d -c", "LC_ALL=C sort \"$in\" | LC_ALL=C uniq -c -d"},
        {"-d -k: the repeated lines in input order", "-d -k",
         awkFirsts + "n[o[i]] > 1) print o[i]}' \"$in\""},
        {"-u -k: the lines met once in input order", "-u -k",
         awkFirsts + "n[o[i]] == 1) print o[i]}' \"$in\""},
        {"-i = sort -f -u", "-i", "LC_ALL=C sort -f -u \"$in\""},
        {"-i -k: the first spelling of each, in input order", "-i -k",
         "mawk '!seen[tolower($0)]++' \"$in\""},
        {"-i -u = sort -f | uniq -i -u", "-i -u", "LC_ALL=C sort -f \"$in\" | LC_ALL=C uniq -i -u"},
        {"--lower = tr | sort -u", "--lower", "tr A-Z a-z < \"$in\" | LC_ALL=C sort -u"},
        {"--upper -k = tr | first occurrences", "--upper -k",
         "tr a-z A-Z < \"$in\" | mawk '!seen[$0]++'"},
        {"lengths = awk's length | sort -u", "--min-length=3 --max-length=5",
         "mawk 'length($0) >= 3 && length($0) <= 5' \"$in\" | LC_ALL=C sort -u"},
        {"-z = sort -z -u", "-z", "LC_ALL=C sort -z -u \"$in\"", true},
        {"-z -d = sort -z | uniq -z -d", "-z -d", "LC_ALL=C sort -z \"$in\" | LC_ALL=C uniq -z -d",
         true},
        {"--eol=any = sed's CR | sort -u", "--eol=any", "sed 's/\\r$//' \"$in\" | LC_ALL=C sort -u",
         false, true},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        const fs::path in = dir / "in.txt";
        // 2 MiB is twice the limit of 1M given below, so the runs over the limit can't hold the
        // whole list in memory.
        WriteFile(in, SeededList(7, std::size_t{2} << 20, c.nul ? '\0' : '\n', c.crs));
        // The assignment in front gives the peer's pipeline its "$in". A peer that fails leaves
        // nothing to compare with, so the test stops here and shows the peer's own message.
        ASSERT_EQ(Shell("in=" + Quote(in.string()) + "; " + c.theirs, dir / "theirs", dir / "err"),
                  0)
            << ReadFile(dir / "err");
        const std::string theirs = ReadFile(dir / "theirs");
        // A pipeline reports the status of its last command only, so an early failure in it can
        // pass as success with little output. This bound keeps two nearly empty results from
        // counting as agreement.
        ASSERT_GT(theirs.size(), 1000U);
        const std::string ours = Quote(BRISK_DEDUPE_PATH) + " -q " + c.ours;
        // --timings makes the tool report its runs on standard error even with -q; the check for a
        // spill below reads that report. -T puts the temporary files into the folder of this case.
        const std::string over = " -m 1M --timings -T " + Quote(dir.path().string());
        struct Run {
            const char* how;
            std::string command;
            // Whether standard error has to mention runs, which proves that the list went through
            // temporary files.
            bool spills;
        };
        // The first run sets no memory limit. The last one names no FILE, so the tool reads the
        // pipe on its standard input and can't learn the size of the list beforehand.
        const Run runs[] = {
            {"in memory", ours + " " + Quote(in.string()), false},
            {"over the limit", ours + over + " " + Quote(in.string()), true},
            {"from a pipe, over the limit", "cat " + Quote(in.string()) + " | " + ours + over,
             true},
        };
        for (const Run& r : runs) {
            SCOPED_TRACE(r.how);
            ASSERT_EQ(Shell(r.command, dir / "ours", dir / "err"), 0) << ReadFile(dir / "err");
            // Compared inside EXPECT_TRUE so that a failure prints the two sizes; EXPECT_EQ would
            // print both texts, megabytes of them.
            EXPECT_TRUE(ReadFile(dir / "ours") == theirs)
                << ReadFile(dir / "ours").size() << " bytes, the peer's " << theirs.size();
            // Equal output alone would also come from a run that stayed in memory, and the merging
            // of spilled runs would then go untested without notice.
            if (r.spills) {
                EXPECT_NE(ReadFile(dir / "err").find(" runs, "), std::string::npos)
                    << "no spill: " << ReadFile(dir / "err");
            }
        }
    }
}

struct FilterCase {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string output;
    // Holds ".*" for the seconds, which differ from run to run. In the row with --min-length=2, a
    // and c are out of length, which leaves 3 lines; bb and ddd are the 2 unique ones, so 3 - 2 =
    // 1 duplicate.
    std::string figures;  // a pattern of standard error without -q; empty: not checked
};

// Ä is C3 84 in UTF-8, ä C3 A4, ß C3 9F, ſ C5 BF; the Kelvin sign is E2 84 AA.
TEST(Filters, Table) {
    // Rows with -k show which spelling was met first and kept; rows without it show the sorting
    // too. In the --hex rows 70 61 73 73 are the bytes of "pass". Texts that hold a NUL need the
    // suffix s: made from a plain literal, "b\0a\nx\0b\0a" would end at its first NUL and be only
    // "b".
    const FilterCase cases[] = {
        {"-i: simple case folding of UTF-8, the first spelling written",
         {"-k", "-i"},
         "Äpfel\näpfel\nÄPFEL\nstraße\nSTRASSE\nStraße\n",
         "Äpfel\nstraße\nSTRASSE\n",
         ""},
        {"-i: the Kelvin sign and k are one letter",
         {"-k", "-i"},
         "\xE2\x84\xAA\nk\nK\n",
         "\xE2\x84\xAA\n",
         ""},
        {"-i on Latin-1, not UTF-8: ASCII letters only",
         {"-k", "-i"},
         "\xC4pfel\n\xE4pfel\n\xC4PFEL\n",
         "\xC4pfel\n\xE4pfel\n",
         ""},
        {"-i sorts by the folded line, '_' after the letters as sort -f",
         {"-i"},
         "_\nB\na\n",
         "a\nB\n_\n",
         ""},
        {"--lower: UTF-8 by its simple mapping; the Kelvin sign becomes one byte",
         {"--lower"},
         "ÄPFEL\nKELVIN \xE2\x84\xAA\näpfel\n",
         "kelvin k\näpfel\n",
         ""},
        {"--upper: ß stays, ſ becomes S", {"-k", "--upper"}, "straße\nſ\ns\n", "STRAßE\nS\n", ""},
        {"--upper on Latin-1: ASCII letters only", {"--upper"}, "\xE4rger\n", "\xE4RGER\n", ""},
        {"--hex: a $HEX[...] line and its word are one, the first written",
         {"-k", "--hex"},
         "$HEX[70617373]\npass\nPASS\n$HEX[7061]\npa\n",
         "$HEX[70617373]\nPASS\n$HEX[7061]\n",
         ""},
        {"--hex: the word first; digits of either case; a blank or a tail is no $HEX[...]",
         {"-k", "--hex"},
         "pass\n$HEX[70617373]\nJk\n$HEX[4A6b]\n$HEX[7061 7373]\n$HEX[70617373]x\n",
         "pass\nJk\n$HEX[7061 7373]\n$HEX[70617373]x\n",
         ""},
        {"--hex: malformed ones are lines of their own",
         {"-k", "--hex"},
         "$HEX[706]\n$HEX[70zz]\n$hex[70]\np\n$HEX[70]\n",
         "$HEX[706]\n$HEX[70zz]\n$hex[70]\np\n",
         ""},
        {"--hex: $HEX[] is the empty word", {"-k", "--hex"}, "$HEX[]\n\nx\n", "$HEX[]\nx\n", ""},
        {"--hex sorts by the bytes encoded", {"--hex"}, "b\n$HEX[61]\nc\n", "$HEX[61]\nb\nc\n", ""},
        {"--hex -i: the encoded word folded",
         {"-k", "--hex", "-i"},
         "$HEX[50415353]\npass\n",
         "$HEX[50415353]\n",
         ""},
        {"--hex -c: the counts of the word",
         {"-k", "--hex", "-c"},
         "pass\n$HEX[70617373]\npass\n",
         "      3 pass\n",
         ""},
        {"lengths in bytes, a $HEX[...] line by its encoded bytes",
         {"-k", "--hex", "--min-length=2", "--max-length=3"},
         "a\nab\n$HEX[616263]\n$HEX[61626364]\nabcd\n\xC3\xA4\n",
         "ab\n$HEX[616263]\n\xC3\xA4\n",
         ""},
        {"lengths: the dropped lines are not counted, and the figures say how many",
         {"-v", "--min-length=2"},
         "a\nbb\nbb\nc\nddd\n",
         "bb\nddd\n",
         "Lines: 3\nOut of length: 2\nDuplicates: 1\nUnique Items: 2\nDupes removed in .* "
         "secs!\n"},
        {"lengths after --lower: the Kelvin sign is one byte then",
         {"--lower", "--max-length=1"},
         "\xE2\x84\xAA\nab\n",
         "k\n",
         ""},
        {"--max-length=0: empty lines only", {"--max-length=0"}, "a\n\n\nb\n", "\n", ""},
        {"-d --by-count: the repeated lines, most frequent first",
         {"-v", "-d", "--by-count", "-c"},
         "a\nb\nb\nc\nc\nc\nd\n",
         "      3 c\n      2 b\n",
         "Lines: 7\nDuplicates: 3\nUnique Items: 4\nWritten: 2\nDupes removed in .* secs!\n"},
        {"-u --by-count: the lines met once, in input order",
         {"-u", "--by-count"},
         "d\na\nb\nb\nc\n",
         "d\na\nc\n",
         ""},
        {"-z: records end at NUL, NUL written, LF inside",
         {"-z"},
         "b\0a\nx\0b\0a"s,
         "a\0a\nx\0b\0"s,
         ""},
        {"-z -k -i", {"-z", "-k", "-i"}, "B\0b\0a\0"s, "B\0a\0"s, ""},
        {"--eol=any: a CR before LF is dropped, once; LF written",
         {"-k", "--eol=any"},
         "a\r\nb\na\nc\r\r\nc\r\n",
         "a\nb\nc\r\nc\n",
         ""},
        {"--eol=any: a last line's CR without LF stays",
         {"-k", "--eol=any"},
         "a\r\na\r",
         "a\na\r\n",
         ""},
    };
    for (const FilterCase& c : cases) {
        // Each row runs twice and must give the same result: once with the list as a FILE operand,
        // once on standard input with no operand at all.
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? ", from a pipe" : ""));
            const Dir dir;
            WriteFile(dir / "in.txt", c.input);
            std::vector<std::string> args = c.options;
            Stdin in;
            if (pipe) {
                in.file = dir / "in.txt";
            } else {
                args.push_back((dir / "in.txt").string());
            }
            const Result r = RunCli(args, in);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, c.output);
            if (!c.figures.empty()) {
                EXPECT_TRUE(Matches(r.err, c.figures)) << r.err;
            }
        }
    }
}

TEST(Filters, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        // Compared whole, not as a part, so a change of wording in the tool has to be made here
        // too.
        std::string message;  // the first line of standard error
    } cases[] = {
        {{"--window", "-i"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--ignore-case'"},
        {{"--window", "--lower"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--lower'"},
        {{"--window", "--max-length=3"},
         "brisk-dedupe: '--window' is the window's run and takes "
         "no '--max-length'"},
        {{"--window", "-u"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--unique'"},
        {{"--window", "-z"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--zero-terminated'"},
        {{"--window", "--hex"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--hex'"},
        {{"--window", "--eol=any"},
         "brisk-dedupe: '--window' is the window's run and takes no "
         "'--eol=any'"},
        {{"--lower", "--upper"},
         "brisk-dedupe: '--lower' and '--upper' are two different "
         "changes; give one"},
        {{"-d", "-u"},
         "brisk-dedupe: '--repeated' and '--unique' together would write no line; "
         "give one"},
        {{"--min-length=5", "--max-length=2"},
         "brisk-dedupe: '--min-length' 5 is more than "
         "'--max-length' 2"},
        {{"--min-length=x"},
         "brisk-dedupe: invalid length 'x' for '--min-length'; give a number "
         "of bytes"},
        {{"-z", "--lf"},
         "brisk-dedupe: '--zero-terminated' ends lines at NUL and takes no "
         "'--eol', '--crlf' or '--lf'"},
        {{"-u", "-D", "@dups", "-o", "@out"},
         "brisk-dedupe: '--unique' writes only the lines met once, which have no removed "
         "occurrence for '--duplicates'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Dir dir;
        WriteFile(dir / "in", "a\n");
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            // "@dups" becomes the path of dups in this case's folder, so a file written by mistake
            // would turn up in the list of names checked below.
            args.push_back(a.starts_with("@") ? (dir / a.substr(1)).string() : a);
        }
        // The input exists and can be read, so the failure can only come from the options.
        args.push_back((dir / "in").string());
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, 2);
        // Only the first line is compared; if there is no LF, find() gives npos and substr() takes
        // the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
        EXPECT_EQ(r.out, "");
        // A usage error has to be found before any output is opened: the row with -D and -o must
        // leave neither dups nor out behind.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"in"});
    }
}

}  // namespace
