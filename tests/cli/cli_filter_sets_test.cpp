// The filters together with -x, -X, --intersect and -D through the real
// binary, against a plain model: a table of filter x set option x run (in
// memory, over the limit in input order and alphabetised, input from a pipe,
// a list from a pipe) on seeded lists; then a few cases the seeded lists do not reach (Unicode
// folding beside the lengths, the figures, the combination still refused).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli_support.h"

namespace {

using namespace brisk::cli_test;
using namespace std::string_literals;

// What the model needs to know of the options.
struct Rules {
    bool fold = false;  // -i
    bool hex = false;
    char change = 0;  // 'l' --lower, 'u' --upper
    std::size_t minLength = 0;
    std::size_t maxLength = SIZE_MAX;
    char keep = 0;        // 'd' -d, 'u' -u
    char end = '\n';      // '\0' under -z
    bool anyEol = false;  // --eol=any: one CR before LF is dropped
};

// The fixtures hold ASCII only: the model's case rules are ASCII's.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int HexDigit(char c) {
    const std::string digits = "0123456789abcdef";
    const std::size_t at = digits.find(Lower(c));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// The bytes a well-formed $HEX[...] line encodes.
std::optional<std::string> HexDecoded(const std::string& line) {
    if (!line.starts_with("$HEX[") || !line.ends_with("]") || line.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 5; i + 1 < line.size(); i += 2) {
        const int hi = HexDigit(line[i]);
        const int lo = HexDigit(line[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
}

std::vector<std::string> CutLines(const std::string& text, const Rules& r) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t stop = text.find(r.end, at);
        if (stop == std::string::npos) {
            stop = text.size();
        }
        std::string line = text.substr(at, stop - at);
        if (r.anyEol && line.ends_with('\r')) {
            line.pop_back();
        }
        lines.push_back(line);
        at = stop + 1;
    }
    return lines;
}

std::string Written(std::string line, const Rules& r) {
    for (char& c : line) {
        c = r.change == 'l' ? Lower(c) : r.change == 'u' ? Upper(c) : c;
    }
    return line;
}

std::string KeyOf(const std::string& written, const Rules& r) {
    std::string key = written;
    if (r.hex) {
        key = HexDecoded(written).value_or(written);
    }
    if (r.fold) {
        for (char& c : key) {
            c = Lower(c);
        }
    }
    return key;
}

bool InLengths(const std::string& written, const Rules& r) {
    const std::size_t n = r.hex ? HexDecoded(written).value_or(written).size() : written.size();
    return n >= r.minLength && n <= r.maxLength;
}

struct Expected {
    std::string out;         // -k
    std::string sorted;      // the default order
    std::string duplicates;  // -D
};

// The run in input order (-k): a list's lines go through the cutting, the
// changes and the key, not through the lengths; -d and -u count the input.
Expected Model(const std::string& input, const std::vector<std::string>& intersect,
               const std::vector<std::string>& exclude, const Rules& r) {
    const auto keysOf = [&](const std::string& list) {
        std::set<std::string> keys;
        for (const std::string& line : CutLines(list, r)) {
            keys.insert(KeyOf(Written(line, r), r));
        }
        return keys;
    };
    std::vector<std::set<std::string>> in;
    for (const std::string& l : intersect) {
        in.push_back(keysOf(l));
    }
    std::vector<std::set<std::string>> out;
    for (const std::string& l : exclude) {
        out.push_back(keysOf(l));
    }
    const auto listed = [&](const std::string& key) {
        for (const auto& s : in) {
            if (s.count(key) == 0) {
                return false;
            }
        }
        for (const auto& s : out) {
            if (s.count(key) != 0) {
                return false;
            }
        }
        return true;
    };
    struct Seen {
        std::string first;
        std::size_t count = 0;
    };
    std::unordered_map<std::string, Seen> seen;
    std::vector<std::string> order;
    Expected e;
    for (const std::string& line : CutLines(input, r)) {
        const std::string written = Written(line, r);
        if (!InLengths(written, r)) {
            continue;
        }
        const std::string key = KeyOf(written, r);
        Seen& s = seen[key];
        if (s.count++ == 0) {
            s.first = written;
            order.push_back(key);
        } else if (listed(key)) {
            e.duplicates += written + r.end;
        }
    }
    // Alphabetised by the key's bytes; under -i as sort -f orders ASCII,
    // the small letters (keys hold no capital) ranked as the capitals.
    std::vector<std::pair<std::string, std::string>> ranked;
    for (const std::string& key : order) {
        const Seen& s = seen[key];
        if (listed(key) && (r.keep != 'd' || s.count > 1) && (r.keep != 'u' || s.count == 1)) {
            e.out += s.first + r.end;
            std::string rank = key;
            for (char& c : rank) {
                c = r.fold ? Upper(c) : c;
            }
            ranked.emplace_back(rank, s.first);
        }
    }
    std::sort(ranked.begin(), ranked.end());
    for (const auto& [rank, written] : ranked) {
        e.sorted += written + r.end;
    }
    return e;
}

// Seeded words of a few letters of both cases, a tenth of them written as
// $HEX[...] (digits of either case), every `end` ending one, some with a CR
// before it (`crs`). The lists draw from the same words, so that they match
// some of the input's lines in another spelling.
std::string SeededText(std::uint32_t seed, std::size_t lines, char end, bool crs) {
    std::mt19937 rng(seed);
    std::mt19937 pool(1);  // the same words in every text
    std::vector<std::string> words(4000);
    for (std::string& w : words) {
        const std::size_t n = pool() % 8;
        for (std::size_t i = 0; i < n; ++i) {
            w += "abcdeABCDE"[pool() % 10];
        }
    }
    std::string text;
    for (std::size_t k = 0; k < lines; ++k) {
        std::string w = words[rng() % (1 + rng() % words.size())];
        for (char& c : w) {
            if (rng() % 3 == 0) {
                c = c >= 'a' ? Upper(c) : Lower(c);
            }
        }
        if (rng() % 10 == 0) {
            std::string hex = "$HEX[";
            for (const char c : w) {
                const char* digits = rng() % 2 == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
                hex += digits[static_cast<unsigned char>(c) >> 4];
                hex += digits[static_cast<unsigned char>(c) & 15];
            }
            w = hex + "]";
        }
        text += w;
        if (crs && rng() % 2 == 0) {
            text += '\r';
        }
        text += end;
    }
    return text;
}

struct FilterCase {
    const char* name;
    std::string options;
    Rules rules;
};

struct SetCase {
    const char* name;
    std::string options;  // @1, @2: the lists' paths; @names: a file naming both
    std::vector<int> intersect;
    std::vector<int> exclude;
    bool duplicates = false;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.options;
}

// Enough lines (some 900 KiB) that the table spills under -m 1M.
constexpr std::size_t kInputLines = 150000;

class FilterSets : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterSets, AgainstTheModel) {
    const FilterCase& f = GetParam();
    const Rules& r = f.rules;
    const bool crs = r.anyEol;
    const std::string input = SeededText(7, kInputLines, r.end, crs);
    const std::string lists[] = {SeededText(8, 1500, r.end, crs), SeededText(9, 1500, r.end, crs)};
    const SetCase sets[] = {
        {"-x", "-x @1", {}, {0}},
        {"-X naming two lists", "-X @names", {}, {0, 1}},
        {"--intersect", "--intersect @1", {0}, {}},
        {"--intersect and -x", "--intersect @1 -x @2", {0}, {1}},
        {"-D", "-D @dups", {}, {}, true},
        {"-D and -x", "-D @dups -x @1", {}, {0}, true},
    };
    const Dir dir;
    const fs::path in = dir / "in";
    WriteFile(in, input);
    WriteFile(dir / "1", lists[0]);
    WriteFile(dir / "2", lists[1]);
    WriteFile(dir / "names", (dir / "1").string() + "\n" + (dir / "2").string() + "\n");
    const std::string sorted = Quote(BRISK_DEDUPE_PATH) + " -q " + f.options + " ";
    const std::string ours = sorted + "-k ";
    const std::string over = " -m 1M --timings -T " + Quote(dir.path().string()) + " ";
    for (const SetCase& s : sets) {
        if (s.duplicates && r.keep == 'u') {
            continue;  // refused: see FilterSetsTable
        }
        SCOPED_TRACE(s.name);
        std::vector<std::string> in1;
        std::vector<std::string> ex;
        for (const int k : s.intersect) {
            in1.push_back(lists[k]);
        }
        for (const int k : s.exclude) {
            ex.push_back(lists[k]);
        }
        const Expected e = Model(input, in1, ex, r);
        // The lists take lines out, and leave some.
        ASSERT_FALSE(e.out.empty());
        ASSERT_TRUE((s.exclude.empty() && s.intersect.empty()) ||
                    e.out != Model(input, {}, {}, r).out);
        ASSERT_TRUE(!s.duplicates || !e.duplicates.empty());
        // The set options with the lists' paths, and with the first list
        // (or the file naming them) read from standard input.
        std::string named = s.options;
        std::string piped = s.options;
        std::string pipedFrom;
        for (const std::string& at : {"@names"s, "@dups"s, "@1"s, "@2"s}) {
            for (std::size_t p; (p = named.find(at)) != std::string::npos;) {
                named.replace(p, at.size(), Quote((dir / at.substr(1)).string()));
            }
            if (const std::size_t p = piped.find(at); p != std::string::npos) {
                const bool first = pipedFrom.empty() && at != "@dups";
                piped.replace(p, at.size(), first ? "-" : Quote((dir / at.substr(1)).string()));
                if (first) {
                    pipedFrom = (dir / at.substr(1)).string();
                }
            }
        }
        struct Run {
            const char* how;
            std::string command;
            bool spills;
            bool listPiped = false;
            bool alphabetised = false;
        };
        const std::vector<Run> runs = {
            {"in memory", ours + named + " " + Quote(in.string()), false},
            {"alphabetised, over the limit", sorted + named + over + Quote(in.string()), true,
             false, true},
            {"over the limit", ours + named + over + Quote(in.string()), true},
            {"from a pipe, over the limit",
             "cat " + Quote(in.string()) + " | " + ours + named + over, true},
            {"a list from a pipe",
             "cat " + Quote(pipedFrom) + " | " + ours + piped + " " + Quote(in.string()), false,
             true},
        };
        for (const Run& run : runs) {
            if (run.listPiped && pipedFrom.empty()) {
                continue;  // no list to pipe (-D alone)
            }
            SCOPED_TRACE(run.how);
            fs::remove(dir / "dups");
            ASSERT_EQ(Shell(run.command, dir / "ours", dir / "err"), 0) << ReadFile(dir / "err");
            const std::string got = ReadFile(dir / "ours");
            const std::string& want = run.alphabetised ? e.sorted : e.out;
            EXPECT_TRUE(got == want) << got.size() << " bytes, the model's " << want.size();
            if (s.duplicates) {
                const std::string dups = ReadFile(dir / "dups");
                EXPECT_TRUE(dups == e.duplicates)
                    << dups.size() << " bytes removed, the model's " << e.duplicates.size();
            }
            if (run.spills) {
                EXPECT_NE(ReadFile(dir / "err").find(" runs, "), std::string::npos)
                    << "no spill: " << ReadFile(dir / "err");
            }
        }
    }
}

Rules With(void (*set)(Rules&)) {
    Rules r;
    set(r);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterSets,
    testing::Values(FilterCase{"ignore_case", "-i", With([](Rules& r) { r.fold = true; })},
                    FilterCase{"hex", "--hex", With([](Rules& r) { r.hex = true; })},
                    FilterCase{"ignore_case_hex", "-i --hex", With([](Rules& r) {
                                   r.fold = true;
                                   r.hex = true;
                               })},
                    FilterCase{"lower", "--lower", With([](Rules& r) { r.change = 'l'; })},
                    FilterCase{"upper_hex", "--upper --hex", With([](Rules& r) {
                                   r.change = 'u';
                                   r.hex = true;
                               })},
                    FilterCase{"lengths", "--min-length=2 --max-length=7", With([](Rules& r) {
                                   r.minLength = 2;
                                   r.maxLength = 7;
                               })},
                    FilterCase{"repeated", "-d", With([](Rules& r) { r.keep = 'd'; })},
                    FilterCase{"unique_ignore_case", "-u -i", With([](Rules& r) {
                                   r.keep = 'u';
                                   r.fold = true;
                               })},
                    FilterCase{"zero_terminated", "-z -i", With([](Rules& r) {
                                   r.end = '\0';
                                   r.fold = true;
                               })},
                    FilterCase{"eol_any", "--eol=any --upper", With([](Rules& r) {
                                   r.anyEol = true;
                                   r.change = 'u';
                               })}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct TableCase {
    const char* name;
    std::vector<std::string> options;  // @NAME: a file of the case's
    std::string input;
    std::vector<std::pair<std::string, std::string>> files;
    int exitCode;
    std::string out;
    std::string err;  // the first line of standard error, or a figures pattern with -v
    std::string duplicates = {};
};

// The Kelvin sign is E2 84 AA: three bytes that fold to k.
TEST(FilterSetsTable, Cases) {
    const TableCase cases[] = {
        {"-i -x: Password goes when the list holds password",
         {"-i", "-x", "@known"},
         "Password\nabc\n",
         {{"known", "password\n"}},
         0,
         "abc\n",
         ""},
        {"--hex -x: a $HEX[...] list line takes out its word, and a word its $HEX[...]",
         {"-k", "--hex", "-x", "@known"},
         "pass\n$HEX[7a7a]\nkeep\n",
         {{"known", "$HEX[70617373]\nzz\n"}},
         0,
         "keep\n",
         ""},
        {"the lengths do not apply to a list: the Kelvin sign, three bytes, takes out k",
         {"-i", "--max-length=1", "-x", "@known"},
         "k\nx\n",
         {{"known", "\xE2\x84\xAA\n"}},
         0,
         "x\n",
         ""},
        {"-i -D: each removed occurrence as it was spelled",
         {"-k", "-i", "-D", "@dups", "-x", "@known"},
         "Abc\nABC\nabc\nX\nx\n",
         {{"known", "X\n"}},
         0,
         "Abc\n",
         "",
         "ABC\nabc\n"},
        {"-d --intersect: the counts are the input's, the list only takes lines out",
         {"-k", "-d", "--intersect", "@list"},
         "a\na\nb\nb\nc\n",
         {{"list", "a\nc\nc\n"}},
         0,
         "a\n",
         ""},
        {"-i -x figures: the distinct lines excluded and those written",
         {"-v", "-k", "-i", "-x", "@known"},
         "a\nA\nb\nc\n",
         {{"known", "B\n"}},
         0,
         "a\nc\n",
         "Lines: 4\nDuplicates: 1\nUnique Items: 3\nExcluded: 1\nWritten: 2\n"
         "Dupes removed in [0-9.]+ secs!\n"},
        {"-u -D is refused",
         {"-u", "-D", "@dups"},
         "a\n",
         {},
         2,
         "",
         "brisk-dedupe: '--unique' writes only the lines met once, which have no removed "
         "occurrence for '--duplicates'"},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dir dir;
        WriteFile(dir / "in", c.input);
        for (const auto& [name, text] : c.files) {
            WriteFile(dir / name, text);
        }
        std::vector<std::string> args;
        for (const std::string& a : c.options) {
            args.push_back(a.starts_with("@") ? (dir / a.substr(1)).string() : a);
        }
        args.push_back((dir / "in").string());
        const Result r = RunCli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err.find('\n') != std::string::npos) {
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        } else if (!c.err.empty() || c.exitCode == 0) {
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        }
        if (!c.duplicates.empty()) {
            EXPECT_EQ(ReadFile(dir / "dups"), c.duplicates);
        }
        if (c.exitCode != 0) {
            EXPECT_FALSE(fs::exists(dir / "dups"));
        }
    }
}

}  // namespace
