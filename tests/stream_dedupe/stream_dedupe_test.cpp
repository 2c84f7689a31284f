// The streaming engine against a plain model of a run: the inputs cut by
// their line ends, the distinct lines in the order asked for, counted when
// asked. Random cases run at random thread counts, block sizes and memory
// limits (down to a few bytes, so that every batch spills), through sources
// that deliver their bytes in small uneven reads.
#include "stream_dedupe/stream_dedupe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_source/byte_source.h"
#include "stream_dedupe/block_reader.h"
#include "stream_dedupe/spill_runs.h"
#include "support/files.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"

namespace {

namespace fs = std::filesystem;
using brisk::LineEnd;
using brisk::LineWriter;
using brisk::stream::Eol;
using brisk::stream::OutputOrder;
using brisk::stream::RunFigures;
using brisk::stream::RunSettings;
using brisk::test_support::ReadFile;
using brisk::test_support::TempDir;

// An input held in memory, read in steps of 1 to `most` bytes (a pipe's
// uneven writes); optionally failing once `failAt` bytes are given.
class StringSource final : public brisk::input::ByteSource {
  public:
    StringSource(std::string bytes, std::size_t most, std::uint32_t seed,
                 std::size_t failAt = SIZE_MAX)
        : ByteSource("mem"),
          bytes_(std::move(bytes)),
          most_(most),
          random_(seed),
          failAt_(failAt) {}
    std::size_t Read(char* into, std::size_t size) override {
        if (at_ >= failAt_) {
            throw brisk::ReadError(Name(), "file shrank while being read");
        }
        std::size_t n = std::min({size, bytes_.size() - at_, 1 + random_() % most_});
        n = std::min(n, failAt_ - at_);
        std::copy_n(bytes_.data() + at_, n, into);
        at_ += n;
        given += n;
        return n;
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }
    std::size_t given = 0;

  private:
    std::string bytes_;
    std::size_t most_;
    std::mt19937 random_;
    std::size_t failAt_;
    std::size_t at_ = 0;
};

// Endless bytes without a line end (/dev/zero), counting what it gave.
class EndlessSource final : public brisk::input::ByteSource {
  public:
    explicit EndlessSource(std::uint64_t* given) : ByteSource("endless"), given_(given) {}
    std::size_t Read(char* into, std::size_t size) override {
        std::fill_n(into, size, 'x');
        *given_ += size;
        return size;
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    std::uint64_t* given_;
};

struct Outcome {
    std::string out;
    std::string duplicates;  // with Lists::duplicates
    RunFigures figures;
};

// The lists of -x and --intersect, and whether -D is asked for.
struct Lists {
    std::vector<std::string> intersect;
    std::vector<std::string> exclude;
    bool duplicates = false;
};

Outcome RunEngine(const std::vector<std::string>& inputs, const RunSettings& s,
                  std::size_t step = 4096, std::uint32_t seed = 1, const Lists& lists = {}) {
    const TempDir dir;
    Outcome o;
    {
        LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
        LineWriter dups((dir / "dups.txt").string(), LineEnd::Lf);
        const auto open = [&](std::size_t i) -> std::unique_ptr<brisk::input::ByteSource> {
            return std::make_unique<StringSource>(inputs[i], step, seed + static_cast<unsigned>(i));
        };
        RunSettings settings = s;
        settings.ranks = &brisk::kCodePageRanks;  // the model sorts by CompareCodes
        settings.tempFolder = dir.path().string();
        std::vector<std::string> all = lists.intersect;
        all.insert(all.end(), lists.exclude.begin(), lists.exclude.end());
        settings.intersectLists = lists.intersect.size();
        settings.excludeLists = lists.exclude.size();
        settings.openList = [&](std::size_t i) -> std::unique_ptr<brisk::input::ByteSource> {
            return std::make_unique<StringSource>(all[i], step, seed + 100);
        };
        settings.duplicates = lists.duplicates ? &dups : nullptr;
        o.figures = brisk::stream::Deduplicate(inputs.size(), open, settings, out, [&](LineEnd e) {
            out.SetLineEnd(e);
            dups.SetLineEnd(e);
        });
        out.Commit();
        dups.Commit();
    }
    o.out = ReadFile(dir / "out.txt");
    o.duplicates = ReadFile(dir / "dups.txt");
    return o;
}

// The plain model of a run.
struct Model {
    std::string out;
    std::string duplicates;
    std::uint64_t lines = 0;
    std::uint64_t distinct = 0;
    std::uint64_t unique = 0;
};

bool IsCrLf(const std::string& input, Eol eol) {
    if (eol != Eol::Auto) {
        return eol == Eol::CrLf;
    }
    const std::size_t lf = input.find('\n');
    return lf != std::string::npos && lf > 0 && input[lf - 1] == '\r';
}

// The lines of one input or list.
std::vector<std::string> LinesOf(const std::string& input, Eol eol) {
    const std::string end = IsCrLf(input, eol) ? "\r\n" : "\n";
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t at = input.find(end, start);
        lines.push_back(
            input.substr(start, at == std::string::npos ? std::string::npos : at - start));
        start = at == std::string::npos ? input.size() : at + end.size();
    }
    return lines;
}

Model Expect(const std::vector<std::string>& inputs, Eol eol, OutputOrder order, bool counts,
             const Lists& lists = {}) {
    // Kept: in every intersect list and in no exclude list.
    const auto kept = [&](const std::string& line) {
        for (const std::string& l : lists.intersect) {
            const std::vector<std::string> in = LinesOf(l, eol);
            if (std::find(in.begin(), in.end(), line) == in.end()) {
                return false;
            }
        }
        for (const std::string& l : lists.exclude) {
            const std::vector<std::string> in = LinesOf(l, eol);
            if (std::find(in.begin(), in.end(), line) != in.end()) {
                return false;
            }
        }
        return true;
    };
    struct Seen {
        std::uint64_t first;
        std::uint64_t count;
    };
    std::map<std::string, Seen> seen;
    std::vector<std::string> firsts;
    Model m;
    for (const std::string& input : inputs) {
        const std::string end = IsCrLf(input, eol) ? "\r\n" : "\n";
        std::size_t start = 0;
        while (start < input.size()) {
            std::size_t at = input.find(end, start);
            const std::string line =
                input.substr(start, at == std::string::npos ? std::string::npos : at - start);
            start = at == std::string::npos ? input.size() : at + end.size();
            auto [it, fresh] = seen.try_emplace(line, Seen{m.lines, 0});
            ++it->second.count;
            if (fresh) {
                firsts.push_back(line);
            } else if (lists.duplicates && kept(line)) {
                m.duplicates += line + "\x01";
            }
            ++m.lines;
        }
    }
    m.distinct = firsts.size();
    std::vector<std::string> lines;  // in order of first occurrence
    for (const std::string& line : firsts) {
        if (kept(line)) {
            lines.push_back(line);
        }
    }
    if (order == OutputOrder::Codes) {
        std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
            return brisk::CompareCodes(a, b) < 0;
        });
    } else if (order == OutputOrder::ByCount) {
        std::stable_sort(lines.begin(), lines.end(),
                         [&](const std::string& a, const std::string& b) {
                             return seen[a].count > seen[b].count;
                         });
    }
    const std::string end = !inputs.empty() && IsCrLf(inputs[0], eol) ? "\r\n" : "\n";
    for (const std::string& line : lines) {
        if (counts) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%7llu ",
                          static_cast<unsigned long long>(seen[line].count));
            m.out += prefix;
        }
        m.out += line + end;
    }
    m.unique = lines.size();
    // The removed occurrences take the output's line end.
    std::string d;
    for (const char c : m.duplicates) {
        d += c == '\x01' ? end : std::string(1, c);
    }
    m.duplicates = d;
    return m;
}

std::string RandomText(std::mt19937& random, std::size_t most) {
    static constexpr char kBytes[] = {'a', 'b', 'c', '\n', '\n', '\r', '\0', '\x80', '\xff', 'A'};
    std::string s(random() % (most + 1), ' ');
    // Few distinct short lines, or many longer ones.
    const std::size_t alphabet = 4 + random() % (sizeof kBytes - 4);
    for (char& c : s) {
        c = kBytes[random() % alphabet];
    }
    return s;
}

const char* OrderName(OutputOrder o) {
    return o == OutputOrder::Codes ? "sorted" : o == OutputOrder::Input ? "-k" : "--by-count";
}

TEST(StreamDedupe, RandomRunsMatchTheModel) {
    std::mt19937 random(20261224);
    // Above the longest line (which a run holds up to its limit), below
    // what the fixed buffers take: every batch spills.
    const std::uint64_t limits[] = {20000, 60000, std::uint64_t{1} << 30};
    for (int round = 0; round < 250; ++round) {
        std::vector<std::string> inputs(1 + random() % 4);
        for (std::string& in : inputs) {
            in = RandomText(random, random() % 3 == 0 ? 4000 : 300);
        }
        RunSettings s;
        s.eol = static_cast<Eol>(random() % 3);
        s.order = static_cast<OutputOrder>(random() % 3);
        s.countPrefix = random() % 2 == 0;
        s.threads = 1 + random() % 6;
        s.blockBytes = random() % 2 == 0 ? 0 : 64 + random() % 2000;
        s.memoryLimit = limits[random() % 3];
        // Positions from 1 byte to the run's 4, widened as the inputs pass them.
        s.positionBytes = static_cast<std::uint8_t>(1 + round % 4);
        // Grown batches pipelined (the next cut while one is entered) from
        // the smallest table, or only past the default's size, never here.
        s.pipelineFrom = round % 2 == 0 ? 1 : 0;
        const std::size_t step = 1 + random() % 700;
        // Lists to intersect with and to exclude, and -D, one run in three.
        Lists lists;
        if (random() % 3 == 0) {
            lists.intersect.resize(random() % 3);
            lists.exclude.resize(random() % 3);
            for (std::string& l : lists.intersect) {
                l = RandomText(random, 300);
            }
            for (std::string& l : lists.exclude) {
                l = RandomText(random, 100);
            }
            lists.duplicates = random() % 2 == 0;
            // The lists' table takes at most half the limit.
            if (!lists.intersect.empty() || !lists.exclude.empty()) {
                s.memoryLimit = std::max<std::uint64_t>(s.memoryLimit, 60000);
            }
        }
        SCOPED_TRACE(std::string(OrderName(s.order)) + (s.countPrefix ? " -c" : "") + " eol " +
                     std::to_string(static_cast<int>(s.eol)) + ", " + std::to_string(s.threads) +
                     " threads, blocks of " + std::to_string(s.blockBytes) + ", positions in " +
                     std::to_string(s.positionBytes) + " bytes, " +
                     (s.pipelineFrom != 0 ? "pipelined, " : "") + "limit " +
                     std::to_string(s.memoryLimit) + ", " + std::to_string(lists.intersect.size()) +
                     " intersect, " + std::to_string(lists.exclude.size()) + " exclude" +
                     (lists.duplicates ? ", -D" : "") + ", round " + std::to_string(round));
        s.listEol = s.eol;
        const Model m = Expect(inputs, s.eol, s.order, s.countPrefix, lists);
        const Outcome o = RunEngine(inputs, s, step, static_cast<std::uint32_t>(round), lists);
        ASSERT_TRUE(o.out == m.out) << "output differs";
        ASSERT_TRUE(o.duplicates == m.duplicates)
            << "removed occurrences differ " << o.duplicates.size() << " vs " << m.duplicates.size()
            << " spills " << o.figures.spills << " dups " << o.figures.duplicates;
        EXPECT_EQ(o.figures.lines, m.lines);
        EXPECT_EQ(o.figures.distinct, m.distinct);
        EXPECT_EQ(o.figures.unique, m.unique);
    }
}

// A list of `lines` lines over `distinct` words of 1 to 12 bytes.
std::string WordList(std::uint32_t seed, std::size_t lines, std::size_t distinct,
                     const char* end = "\n") {
    std::mt19937 random(seed);
    std::vector<std::string> words(distinct);
    for (std::size_t i = 0; i < distinct; ++i) {
        words[i] = std::to_string(i * 2654435761U % 1000003) + std::string(random() % 5, 'q');
    }
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) {
        s += words[random() % distinct] + end;
    }
    return s;
}

// An output mode: its order, and whether the counts are written.
struct Mode {
    OutputOrder order;
    bool counts;
};

// The run of `inputs` in memory with -D, in `mode`, on `threads` threads,
// checked against the model: what the runs over the limit must give.
void RunInMemoryAgainstTheModel(const std::vector<std::string>& inputs, RunSettings& s,
                                const Mode& mode, unsigned threads, const Lists& dups,
                                Outcome& memory) {
    s.order = mode.order;
    s.countPrefix = mode.counts;
    s.threads = threads;
    memory = RunEngine(inputs, s, 4096, 1, dups);
    ASSERT_EQ(memory.figures.spills, 0U);
    const Model m = Expect(inputs, Eol::Auto, mode.order, mode.counts, dups);
    ASSERT_TRUE(memory.out == m.out);
    ASSERT_TRUE(memory.duplicates == m.duplicates);
}

// Every mode over the limit gives the output of the same mode in memory,
// at every thread count: the distinct lines spill while most lines are
// copies of spilled ones, in the middle of the input's blocks.
TEST(StreamDedupe, EveryModeOverTheLimitEqualsTheRunInMemory) {
    const std::vector<std::string> inputs = {WordList(1, 60000, 9000),
                                             WordList(2, 30000, 12000, "\r\n")};
    const Mode modes[] = {{OutputOrder::Codes, false},  {OutputOrder::Input, false},
                          {OutputOrder::Codes, true},   {OutputOrder::ByCount, false},
                          {OutputOrder::ByCount, true}, {OutputOrder::Input, true}};
    for (const Mode& mode : modes) {
        RunSettings s;
        Lists dups;
        dups.duplicates = true;
        Outcome memory;
        ASSERT_NO_FATAL_FAILURE(RunInMemoryAgainstTheModel(inputs, s, mode, 4, dups, memory));
        for (const unsigned threads : {1U, 2U, 7U}) {
            SCOPED_TRACE(std::string(OrderName(mode.order)) + (mode.counts ? " -c " : " ") +
                         std::to_string(threads) + " threads");
            s.threads = threads;
            s.memoryLimit = 256 << 10;
            s.blockBytes = 8192;
            const Outcome spilled = RunEngine(inputs, s, 1000, threads, dups);
            EXPECT_TRUE(spilled.duplicates == memory.duplicates)
                << "removed occurrences differ " << spilled.duplicates.size() << " vs "
                << memory.duplicates.size();
            EXPECT_GT(spilled.figures.spills, 1U);
            EXPECT_GT(spilled.figures.diskPeak, 0U);
            EXPECT_TRUE(spilled.out == memory.out) << "output differs";
            EXPECT_EQ(spilled.figures.lines, memory.figures.lines);
            EXPECT_EQ(spilled.figures.unique, memory.figures.unique);
        }
    }
}

// In input order the lines are written as the input is read, until the
// table first spills; the lines written by then and met again after it,
// whether their partitions spilled or stayed, are not written again, and the
// lines first met after it are written at the end, in their places.
TEST(StreamDedupe, InputOrderStreamedThenSpilledEqualsTheRunInMemory) {
    const std::vector<std::string> inputs = {
        WordList(1, 60000, 9000), WordList(2, 30000, 12000, "\r\n"), WordList(3, 40000, 15000)};
    for (const bool exclude : {false, true}) {
        Lists lists;
        if (exclude) {
            lists.exclude = {WordList(4, 3000, 3000)};
        }
        RunSettings s;
        s.order = OutputOrder::Input;
        s.threads = 4;
        const Outcome memory = RunEngine(inputs, s, 4096, 1, lists);
        ASSERT_EQ(memory.figures.spills, 0U);
        const Model m = Expect(inputs, Eol::Auto, OutputOrder::Input, false, lists);
        ASSERT_TRUE(memory.out == m.out);
        for (const std::uint64_t limit : {std::uint64_t{384} << 10, std::uint64_t{1} << 20}) {
            for (const unsigned threads : {1U, 2U, 7U}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit) +
                             (exclude ? ", -x" : ""));
                s.threads = threads;
                s.memoryLimit = limit;
                s.blockBytes = 8192;
                const Outcome spilled = RunEngine(inputs, s, 1000, threads, lists);
                EXPECT_GT(spilled.figures.spills, 0U);
                EXPECT_TRUE(spilled.out == memory.out) << "output differs";
                EXPECT_EQ(spilled.figures.distinct, memory.figures.distinct);
                EXPECT_EQ(spilled.figures.unique, memory.figures.unique);
            }
        }
    }
}

// The lines written as they come keep the output's line end whatever the
// block's: the first input's CR LF after LF inputs (longer than the line
// ends they replace), an input's last line without one, a CR kept in its
// line; in blocks of a few lines and of many.
TEST(StreamDedupe, InputOrderStreamedKeepsTheOutputsLineEnd) {
    struct Case {
        std::vector<std::string> inputs;
        Eol eol;
    };
    const std::vector<Case> cases = {
        {{WordList(5, 3000, 700, "\r\n"), WordList(6, 3000, 900), "zz\nlast"}, Eol::Auto},
        {{WordList(7, 3000, 700), "x\r\ny", WordList(8, 3000, 900, "\r\n")}, Eol::Auto},
        {{"tail without end", WordList(9, 2000, 500, "\r\n")}, Eol::Auto},
        {{WordList(10, 2000, 600, "\r\n"), WordList(11, 2000, 600)}, Eol::Lf},
        {{WordList(12, 2000, 600), "crlf\r\n"}, Eol::CrLf},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Model m = Expect(cases[k].inputs, cases[k].eol, OutputOrder::Input, false);
        for (const std::size_t block : {std::size_t{64}, std::size_t{0}}) {
            for (const unsigned threads : {1U, 3U}) {
                SCOPED_TRACE("case " + std::to_string(k) + ", blocks of " + std::to_string(block) +
                             ", " + std::to_string(threads) + " threads");
                RunSettings s;
                s.order = OutputOrder::Input;
                s.eol = cases[k].eol;
                s.threads = threads;
                s.blockBytes = block;
                const Outcome o = RunEngine(cases[k].inputs, s, 700, threads);
                EXPECT_EQ(o.figures.spills, 0U);
                EXPECT_TRUE(o.out == m.out) << "output differs";
                EXPECT_EQ(o.figures.unique, m.unique);
            }
        }
    }
}

// Grown batches pipelined (the next one cut while the one before is
// entered) give what batches in turn give, in every mode, with -D, in
// memory and over the limit, on one thread and on several.
TEST(StreamDedupe, PipelinedBatchesGiveWhatBatchesInTurnGive) {
    const std::vector<std::string> inputs = {WordList(4, 200000, 50000),
                                             WordList(5, 60000, 20000, "\r\n")};
    const Mode modes[] = {{OutputOrder::Codes, false},  {OutputOrder::Input, false},
                          {OutputOrder::Codes, true},   {OutputOrder::ByCount, false},
                          {OutputOrder::ByCount, true}, {OutputOrder::Input, true}};
    for (const Mode& mode : modes) {
        for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{3} << 20}) {
            for (const unsigned threads : {1U, 4U}) {
                SCOPED_TRACE(std::string(OrderName(mode.order)) + (mode.counts ? " -c " : " ") +
                             std::to_string(threads) + " threads, limit " + std::to_string(limit));
                RunSettings s;
                s.order = mode.order;
                s.countPrefix = mode.counts;
                s.threads = threads;
                s.memoryLimit = limit;
                s.blockBytes = 4096;  // batches of many blocks, and many batches
                Lists dups;
                dups.duplicates = true;
                s.pipelineFrom = UINT64_MAX;
                const Outcome inTurn = RunEngine(inputs, s, 4096, threads, dups);
                s.pipelineFrom = 1;
                const Outcome pipelined = RunEngine(inputs, s, 4096, threads, dups);
                EXPECT_TRUE(pipelined.out == inTurn.out) << "output differs";
                EXPECT_TRUE(pipelined.duplicates == inTurn.duplicates)
                    << "removed occurrences differ";
                EXPECT_EQ(pipelined.figures.lines, inTurn.figures.lines);
                EXPECT_EQ(pipelined.figures.unique, inTurn.figures.unique);
                EXPECT_EQ(pipelined.figures.duplicates, inTurn.figures.duplicates);
                EXPECT_LE(pipelined.figures.heldPeak, limit);
                if (limit < (std::uint64_t{1} << 30)) {
                    EXPECT_GT(pipelined.figures.spills, 0U);
                }
            }
        }
    }
}

// A hot line met 70,000 times, warm lines 256 to 300 times, cold ones once
// to three times, shuffled: the counts outgrow 1 and 2 bytes, in the table
// and when spilled runs are combined.
std::string HotList(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines(70000, "password123");
    for (int i = 0; i < 40; ++i) {
        lines.insert(lines.end(), 256 + i, "warm" + std::to_string(i));
    }
    for (int i = 0; i < 3000; ++i) {
        lines.insert(lines.end(), 1 + i % 3, std::to_string(i * 7919 % 100003));
    }
    std::shuffle(lines.begin(), lines.end(), random);
    std::string s;
    for (const std::string& line : lines) {
        s += line + "\n";
    }
    return s;
}

// Counts past 255 and 65535 and positions widened from 1 byte to 3 on the
// way, in every mode, in memory and over the limit (so that runs of every
// width are combined): the output and the removed occurrences of the run in
// memory at the run's own widths.
TEST(StreamDedupe, WidenedCountsAndPositionsEqualTheRunInMemory) {
    const std::vector<std::string> inputs = {HotList(1), WordList(3, 20000, 6000)};
    const Mode modes[] = {{OutputOrder::Codes, true},
                          {OutputOrder::Input, false},
                          {OutputOrder::ByCount, true},
                          {OutputOrder::Input, true}};
    for (const Mode& mode : modes) {
        RunSettings s;
        Lists dups;
        dups.duplicates = true;
        Outcome memory;
        ASSERT_NO_FATAL_FAILURE(RunInMemoryAgainstTheModel(inputs, s, mode, 3, dups, memory));
        for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{256} << 10}) {
            for (const unsigned threads : {1U, 4U}) {
                SCOPED_TRACE(std::string(OrderName(mode.order)) + (mode.counts ? " -c " : " ") +
                             std::to_string(threads) + " threads, limit " + std::to_string(limit));
                s.threads = threads;
                s.memoryLimit = limit;
                s.blockBytes = 8192;
                s.positionBytes = 1;
                const Outcome o = RunEngine(inputs, s, 1000, threads, dups);
                if (limit < memory.figures.heldPeak) {
                    EXPECT_GT(o.figures.spills, 1U);
                }
                EXPECT_TRUE(o.out == memory.out) << "output differs";
                EXPECT_TRUE(o.duplicates == memory.duplicates) << "removed occurrences differ";
                EXPECT_EQ(o.figures.lines, memory.figures.lines);
                EXPECT_EQ(o.figures.distinct, memory.figures.distinct);
                EXPECT_EQ(o.figures.unique, memory.figures.unique);
            }
        }
    }
}

// Lines that share their first 16 bytes, so that the sort keys of the
// alphabetised order tie and the merge's ranges are cut between lines told
// apart only by later bytes; each seen 1 to 3 times, so that the counts of
// --by-count tie too, over a shuffled order.
std::string SharedPrefixList(std::uint32_t seed, std::size_t distinct) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < distinct; ++i) {
        const std::string line = "shared-prefix-16" + std::to_string(i * 7919 % 100003);
        for (std::size_t n = 1 + random() % 3; n > 0; --n) {
            lines.push_back(line);
        }
    }
    std::shuffle(lines.begin(), lines.end(), random);
    std::string s;
    for (const std::string& line : lines) {
        s += line + "\n";
    }
    return s;
}

struct SpillCase {
    const char* name;
    std::vector<std::string> inputs;
    brisk::stream::HashFunction hash;
    bool splits;  // a partition must be split by further bits to be combined
};

// The top 16 bits of the hash zero: every line in the first partition, which
// the bits below split.
std::uint64_t TopBitsZero(std::string_view line) {
    return brisk::stream::HashLine(line) >> 16;
}

// Eight values: one partition, whose lines the lowest bits split into eight
// parts, and no bit further (a hash that collides).
std::uint64_t EightValues(std::string_view line) {
    return brisk::stream::HashLine(line) & 7;
}

// Far over the limit: the spilled partitions are combined in several
// groups, a partition too large for the limit split by further bits of the
// hash first, and the groups' sorted runs merged in ranges side by side.
// The output, the removed occurrences and the counts are those of the run
// in memory, on one thread and on several; also when the hash gives no bit
// to split by.
TEST(StreamDedupe, SplitPartitionsAndMergedRangesEqualTheRunInMemory) {
    const SpillCase cases[] = {
        {"shared prefixes", {SharedPrefixList(3, 12000)}, nullptr, false},
        {"a hash with its top bits zero", {SharedPrefixList(4, 6000)}, TopBitsZero, true},
        {"a colliding hash",
         {SharedPrefixList(5, 1500), WordList(5, 3000, 1000)},
         EightValues,
         true},
    };
    const Mode modes[] = {{OutputOrder::Codes, false},
                          {OutputOrder::Input, false},
                          {OutputOrder::ByCount, true},
                          {OutputOrder::Codes, true}};
    for (const SpillCase& c : cases) {
        for (const Mode& mode : modes) {
            RunSettings s;
            s.hash = c.hash;
            Lists dups;
            dups.duplicates = true;
            Outcome memory;
            ASSERT_NO_FATAL_FAILURE(RunInMemoryAgainstTheModel(c.inputs, s, mode, 3, dups, memory));
            for (const unsigned threads : {1U, 3U, 8U}) {
                SCOPED_TRACE(std::string(c.name) + ", " + OrderName(mode.order) +
                             (mode.counts ? " -c, " : ", ") + std::to_string(threads) + " threads");
                s.threads = threads;
                s.memoryLimit = 192 << 10;
                s.blockBytes = 4096;
                const Outcome spilled = RunEngine(c.inputs, s, 1000, threads, dups);
                EXPECT_GT(spilled.figures.spills, 1U);
                if (c.splits) {
                    EXPECT_GT(spilled.figures.splits, 0U);
                }
                EXPECT_GT(spilled.figures.groups, 1U);
                EXPECT_TRUE(spilled.out == memory.out) << "output differs";
                EXPECT_TRUE(spilled.duplicates == memory.duplicates)
                    << "removed occurrences differ";
                EXPECT_EQ(spilled.figures.lines, memory.figures.lines);
                EXPECT_EQ(spilled.figures.distinct, memory.figures.distinct);
                EXPECT_EQ(spilled.figures.unique, memory.figures.unique);
                EXPECT_EQ(spilled.figures.duplicates, memory.figures.duplicates);
            }
        }
    }
}

// What the run counts stays within the limit, for short distinct lines and
// with counts too, and the temporary file follows the distinct lines.
TEST(StreamDedupe, HeldBytesStayWithinTheLimit) {
    std::vector<std::string> numbers(300000);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        numbers[i] = std::to_string(i);
    }
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    std::string list;
    for (const std::string& n : numbers) {
        list += n + "\n";
    }
    for (const bool counts : {false, true}) {
        RunSettings s;
        s.threads = 3;
        s.countPrefix = counts;
        s.memoryLimit = 4 << 20;
        const Outcome o = RunEngine({list}, s);
        EXPECT_GT(o.figures.spills, 0U);
        EXPECT_LE(o.figures.heldPeak, s.memoryLimit);
        EXPECT_EQ(o.figures.unique, numbers.size());
        // Each spilled line once in a run (with its 8-byte count): never
        // a copy of the whole list.
        EXPECT_LT(o.figures.diskPeak, (counts ? 3 : 2) * list.size());
    }
}

// Batches that grow with the table, from a few blocks to a hundred and more,
// pipelined or not, while the table spills again and again: the blocks are
// added only into room the limit has, and the output is the model's.
TEST(StreamDedupe, BatchesGrownWhileSpillingStayWithinTheLimit) {
    std::vector<std::string> numbers(600000);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        numbers[i] = std::to_string(i);
    }
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(11));
    std::string list;
    for (std::size_t i = 0; i < 2 * numbers.size(); ++i) {
        list += numbers[(i * 7) % numbers.size()] + "\n";
    }
    for (const unsigned threads : {1U, 4U}) {
        for (const std::uint64_t pipelineFrom : {0U, 1U}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" +
                         (pipelineFrom != 0 ? ", pipelined" : ""));
            RunSettings s;
            s.threads = threads;
            s.order = OutputOrder::Input;
            s.blockBytes = 4096;  // the table passes many blocks' worth early
            s.memoryLimit = 12 << 20;
            s.pipelineFrom = pipelineFrom;
            const Outcome o = RunEngine({list}, s);
            EXPECT_GT(o.figures.spills, 0U);
            EXPECT_LE(o.figures.heldPeak, s.memoryLimit);
            EXPECT_EQ(o.out, Expect({list}, s.eol, s.order, false).out);
        }
    }
}

// A hot line is a count: the table does not grow with the thread count or
// with the copies.
TEST(StreamDedupe, CopiesOfOneLineCostNothingAtAnyThreadCount) {
    std::string list;
    for (int i = 0; i < 200000; ++i) {
        list += "password123\n";
    }
    list += "\n\n\n";
    std::uint64_t table = 0;
    for (const unsigned threads : {1U, 8U, 15U}) {
        RunSettings s;
        s.threads = threads;
        s.countPrefix = true;
        s.order = OutputOrder::ByCount;
        const Outcome o = RunEngine({list}, s);
        EXPECT_TRUE(o.out == " 200000 password123\n      3 \n");
        if (table == 0) {
            table = o.figures.tablePeak;
        }
        EXPECT_EQ(o.figures.tablePeak, table) << threads << " threads";
        EXPECT_LT(o.figures.tablePeak, std::uint64_t{2} << 20);
    }
}

// Many inputs cost what one does: the same lines in 300 inputs hold and
// spill as much as in one.
TEST(StreamDedupe, ManyInputsCostWhatOneDoes) {
    const std::string list = WordList(5, 60000, 20000);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\n', std::min(list.size() - 1, at + list.size() / 300));
        end = end == std::string::npos ? list.size() : end + 1;
        pieces.push_back(list.substr(at, end - at));
        at = end;
    }
    RunSettings s;
    s.threads = 4;
    s.memoryLimit = 256 << 10;
    s.blockBytes = 4096;
    const Outcome one = RunEngine({list}, s);
    const Outcome many = RunEngine(pieces, s);
    EXPECT_TRUE(many.out == one.out);
    EXPECT_GT(one.figures.spills, 0U);
    EXPECT_LE(many.figures.heldPeak, s.memoryLimit);
    EXPECT_LE(many.figures.diskPeak, one.figures.diskPeak * 5 / 4 + 65536);
}

// A line that cannot be held stops the run once it passes the limit,
// however long it goes on.
TEST(StreamDedupe, EndlessLineStopsTheRunEarly) {
    const TempDir dir;
    for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{16} << 20}) {
        std::uint64_t given = 0;
        LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
        RunSettings s;
        s.threads = 2;
        s.memoryLimit = limit;
        s.tempFolder = dir.path().string();
        const auto open = [&](std::size_t) -> std::unique_ptr<brisk::input::ByteSource> {
            return std::make_unique<EndlessSource>(&given);
        };
        try {
            brisk::stream::Deduplicate(1, open, s, out, {});
            ADD_FAILURE() << "an endless line was taken";
        } catch (const brisk::stream::LineTooLongError& e) {
            EXPECT_EQ(e.input(), "endless");
            EXPECT_NE(std::string(e.what()).find("--memory"), std::string::npos);
        }
        // Read no further than the limit and the read that passed it.
        EXPECT_LE(given, limit + 2);
    }
}

// A read error anywhere (a file that shrank, say) stops the run with that
// error, at every thread count and memory limit.
TEST(StreamDedupe, ReadErrorStopsTheRun) {
    const TempDir dir;
    const std::string list = WordList(3, 50000, 30000);
    for (const unsigned threads : {1U, 4U}) {
        for (const std::uint64_t limit : {std::uint64_t{64} << 10, std::uint64_t{1} << 30}) {
            LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
            RunSettings s;
            s.threads = threads;
            s.memoryLimit = limit;
            s.tempFolder = dir.path().string();
            const auto open = [&](std::size_t i) -> std::unique_ptr<brisk::input::ByteSource> {
                return std::make_unique<StringSource>(list, 5000, 1,
                                                      i == 1 ? list.size() / 2 : SIZE_MAX);
            };
            EXPECT_THROW(brisk::stream::Deduplicate(2, open, s, out, {}), brisk::ReadError);
        }
    }
}

// A write that fails in the middle of the output (a full disk) stops the
// run with that error, at every thread count and order: the workers that
// format the chunks after it stop too, none waits for a turn to write, and
// none writes after it.
TEST(StreamDedupe, WriteErrorStopsTheRun) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    const TempDir dir;
    const std::string list = WordList(5, 400000, 300000);  // megabytes of output
    for (const unsigned threads : {1U, 3U, 8U}) {
        for (const OutputOrder order : {OutputOrder::Codes, OutputOrder::Input}) {
            LineWriter out("/dev/full", LineEnd::Lf);
            RunSettings s;
            s.threads = threads;
            s.order = order;
            s.tempFolder = dir.path().string();
            const auto open = [&](std::size_t) -> std::unique_ptr<brisk::input::ByteSource> {
                return std::make_unique<StringSource>(list, 1 << 16, 1);
            };
            // The error is the disk's: no worker writes after it to an
            // output that has been closed.
            std::string error;
            try {
                brisk::stream::Deduplicate(1, open, s, out, {});
            } catch (const brisk::OutputError& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("No space left on device"), std::string::npos)
                << threads << " threads: " << error;
        }
    }
}

// A pipe whose writer sends small uneven pieces with pauses, before a
// regular file: both read to their ends, each cut at its own line end.
TEST(StreamDedupe, SlowPipeThenFile) {
    const TempDir dir;
    const std::string piped = WordList(8, 3000, 500, "\r\n");
    const std::string file = WordList(9, 20000, 4000);
    brisk::test_support::WriteFile(dir / "file.txt", file);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::mt19937 random(4);
        for (std::size_t at = 0; at < piped.size();) {
            const std::size_t n = std::min<std::size_t>(piped.size() - at, 1 + random() % 97);
            ASSERT_EQ(::write(fds[1], piped.data() + at, n), static_cast<ssize_t>(n));
            at += n;
            if (random() % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ::close(fds[1]);
    });
    {
        LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
        RunSettings s;
        s.threads = 3;
        s.order = OutputOrder::Input;
        s.memoryLimit = 1 << 20;
        s.tempFolder = dir.path().string();
        const auto open = [&](std::size_t i) {
            return i == 0 ? brisk::input::SourceFromDescriptor(fds[0], "-", true)
                          : brisk::input::OpenByteSource((dir / "file.txt").string(), {});
        };
        const RunFigures f =
            brisk::stream::Deduplicate(2, open, s, out, [&](LineEnd e) { out.SetLineEnd(e); });
        out.Commit();
        const Model m = Expect({piped, file}, Eol::Auto, OutputOrder::Input, false);
        EXPECT_EQ(f.lines, m.lines);
        EXPECT_TRUE(ReadFile(dir / "out.txt") == m.out);
    }
    writer.join();
}

// An input that comes in bursts with pauses between them, as a pipe from a
// decompressor that is slower than the table: the batches are entered by
// as few workers as keep up, more when a burst comes, fewer in a pause.
// Every mode gives what a run on an input that is there at once gives.
TEST(StreamDedupe, InputInBurstsGivesWhatTheWholeInputGives) {
    class Bursts final : public brisk::input::ByteSource {
      public:
        explicit Bursts(std::string bytes) : ByteSource("bursts"), bytes_(std::move(bytes)) {}
        std::size_t Read(char* into, std::size_t size) override {
            constexpr std::size_t kBurst = 48 << 10;
            if (at_ > 0 && at_ % kBurst == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + at_ / kBurst % 4));
            }
            const std::size_t n = std::min({size, bytes_.size() - at_, kBurst - at_ % kBurst});
            std::copy_n(bytes_.data() + at_, n, into);
            at_ += n;
            return n;
        }
        std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

      private:
        std::string bytes_;
        std::size_t at_ = 0;
    };
    const std::string list = WordList(14, 60000, 9000);
    for (const bool inOrder : {false, true}) {
        RunSettings s;
        s.order = inOrder ? OutputOrder::Input : OutputOrder::Codes;
        s.countPrefix = !inOrder;
        s.blockBytes = 4096;
        s.threads = 1;
        const Outcome whole = RunEngine({list}, s, 1 << 20, 1, Lists{{}, {}, inOrder});
        s.threads = 8;
        const TempDir dir;
        RunFigures f;
        {
            LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
            LineWriter dups((dir / "dups.txt").string(), LineEnd::Lf);
            s.ranks = &brisk::kCodePageRanks;
            s.tempFolder = dir.path().string();
            s.duplicates = inOrder ? &dups : nullptr;
            const auto open = [&](std::size_t) { return std::make_unique<Bursts>(list); };
            f = brisk::stream::Deduplicate(1, open, s, out, [&](LineEnd e) {
                out.SetLineEnd(e);
                dups.SetLineEnd(e);
            });
            out.Commit();
            dups.Commit();
        }
        SCOPED_TRACE(inOrder ? "in order, -D" : "sorted, counts");
        EXPECT_EQ(f.lines, whole.figures.lines);
        EXPECT_EQ(f.distinct, whole.figures.distinct);
        EXPECT_EQ(f.unique, whole.figures.unique);
        EXPECT_EQ(f.duplicates, whole.figures.duplicates);
        EXPECT_TRUE(ReadFile(dir / "out.txt") == whole.out);
        EXPECT_TRUE(ReadFile(dir / "dups.txt") == whole.duplicates);
    }
}

// A regular file that grows while the run reads it (another program
// appending to it) is read to the size it had when it was opened: the
// appended bytes are not read, and the last line, cut short by that end,
// is one line of its own, never joined to what was appended or to the next
// input. At every thread count, in memory and spilling.
TEST(StreamDedupe, FileThatGrowsWhileReadEndsWhereItWasOpened) {
    // Appends to the file after each read of it, up to a bound (a reader
    // that followed the appends would end, with the appended lines).
    static constexpr std::size_t kMostAppended = 64 << 10;
    class Growing final : public brisk::input::ByteSource {
      public:
        Growing(fs::path path, std::size_t* appended)
            : ByteSource(path.string()),
              path_(std::move(path)),
              in_(brisk::input::OpenByteSource(path_.string(), {})),
              appended_(appended) {}
        std::size_t Read(char* into, std::size_t size) override {
            const std::size_t n = in_->Read(into, std::min<std::size_t>(size, 4093));
            if (*appended_ < kMostAppended) {
                const std::string more = "-appended\ngrown" + std::to_string(*appended_) + "\n";
                const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
                ::close(fd);
                *appended_ += more.size();
            }
            return n;
        }
        std::optional<std::uint64_t> KnownSize() const noexcept override {
            return in_->KnownSize();
        }

      private:
        fs::path path_;
        std::unique_ptr<brisk::input::ByteSource> in_;
        std::size_t* appended_;
    };
    const TempDir dir;
    // The last line has no line end: the appended bytes would lengthen it.
    const std::string first = WordList(10, 30000, 6000) + "cut-short";
    const std::string second = WordList(11, 5000, 3000);
    for (const unsigned threads : {1U, 2U, 4U}) {
        for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{256} << 10}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit));
            const fs::path grows = dir / "grows.txt";
            brisk::test_support::WriteFile(grows, first);
            brisk::test_support::WriteFile(dir / "second.txt", second);
            std::size_t appended = 0;
            {
                LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
                RunSettings s;
                s.threads = threads;
                s.order = OutputOrder::Input;
                s.countPrefix = true;
                s.memoryLimit = limit;
                s.tempFolder = dir.path().string();
                const auto open = [&](std::size_t i) -> std::unique_ptr<brisk::input::ByteSource> {
                    if (i == 0) {
                        return std::make_unique<Growing>(grows, &appended);
                    }
                    return brisk::input::OpenByteSource((dir / "second.txt").string(), {});
                };
                const RunFigures f = brisk::stream::Deduplicate(2, open, s, out, {});
                out.Commit();
                const Model m = Expect({first, second}, Eol::Auto, OutputOrder::Input, true);
                EXPECT_EQ(f.lines, m.lines);
                EXPECT_TRUE(ReadFile(dir / "out.txt") == m.out);
                EXPECT_EQ(limit<(1 << 20), f.spills> 0);
            }
            EXPECT_GT(appended, 0U);
            EXPECT_EQ(fs::file_size(grows), first.size() + appended);
        }
    }
}

// A FIFO whose writer sends small uneven pieces with pauses, before and
// after regular files, at several thread counts and limits.
TEST(StreamDedupe, FifoInSmallUnevenWrites) {
    const TempDir dir;
    const std::string piped = WordList(12, 20000, 7000);
    const std::string file = WordList(13, 10000, 5000, "\r\n");
    brisk::test_support::WriteFile(dir / "file.txt", file);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const unsigned threads : {1U, 3U}) {
        for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{256} << 10}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit));
            std::thread writer([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                std::mt19937 random(threads);
                for (std::size_t at = 0; at < piped.size();) {
                    const std::size_t n =
                        std::min<std::size_t>(piped.size() - at, 1 + random() % 211);
                    ASSERT_EQ(::write(fd, piped.data() + at, n), static_cast<ssize_t>(n));
                    at += n;
                    if (random() % 64 == 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                ::close(fd);
            });
            LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
            RunSettings s;
            s.threads = threads;
            s.memoryLimit = limit;
            s.tempFolder = dir.path().string();
            const std::vector<std::string> paths = {(dir / "file.txt").string(), fifo.string(),
                                                    (dir / "file.txt").string()};
            const auto open = [&](std::size_t i) {
                return brisk::input::OpenByteSource(paths[i], {});
            };
            const RunFigures f = brisk::stream::Deduplicate(paths.size(), open, s, out,
                                                            [&](LineEnd e) { out.SetLineEnd(e); });
            out.Commit();
            writer.join();
            const Model m = Expect({file, piped, file}, Eol::Auto, OutputOrder::Codes, false);
            EXPECT_EQ(f.lines, m.lines);
            EXPECT_TRUE(ReadFile(dir / "out.txt") == m.out);
        }
    }
}

// `n` lines of 9 bytes ("line1000" on), and a reader of them through four
// blocks of 64 bytes from a source of a few bytes a read.
std::string NumberedLines(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
        list += "line" + std::to_string(1000 + i) + "\n";
    }
    return list;
}
std::unique_ptr<brisk::stream::BlockReader> FewSmallBlocks(const std::string& list,
                                                           std::size_t step, std::uint32_t seed) {
    brisk::stream::BlockReader::Settings settings;
    settings.blockBytes = 64;
    settings.blocks = 4;
    return std::make_unique<brisk::stream::BlockReader>(
        1,
        [&list, step, seed](std::size_t) {
            return std::make_unique<StringSource>(list, step, seed);
        },
        settings);
}
// Appends the batch's bytes to `read` and gives its blocks back.
void ReadAndRecycle(brisk::stream::BlockReader& reader,
                    const std::vector<brisk::stream::Block*>& batch, std::string& read) {
    for (brisk::stream::Block* b : batch) {
        read.append(b->data(), b->size);
        reader.Recycle(b);
    }
}

// A batch waits, within its gathering time, for as many blocks as it may
// take, so that a slow input still gives batches of many blocks; never for
// more than the blocks in circulation can give, and never past the end.
TEST(StreamDedupe, BatchGathersTheBlocksThatCanCome) {
    const std::string list = NumberedLines(400);
    const auto readerHeld = FewSmallBlocks(list, 7, 3);
    brisk::stream::BlockReader& reader = *readerHeld;
    const std::chrono::seconds longWait(30);
    std::vector<brisk::stream::Block*> batch;
    std::string read;
    std::size_t batches = 0;
    bool full = true;
    for (;;) {
        batch.clear();
        const auto start = std::chrono::steady_clock::now();
        // Asking for more than circulate (one block is always being filled)
        // takes what can come.
        const std::size_t most = batches % 2 == 0 ? 3 : 8;
        if (!reader.NextBatch(batch, most,
                              std::chrono::duration_cast<std::chrono::milliseconds>(longWait))) {
            break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, longWait / 2);
        ++batches;
        EXPECT_LE(batch.size(), 3U);
        // Every batch but the last is a full one.
        EXPECT_TRUE(full) << "a short batch before the end";
        full = batch.size() == 3U;
        ReadAndRecycle(reader, batch, read);
    }
    EXPECT_EQ(read, list);
    EXPECT_GT(batches, 4U);
}

// Blocks put in circulation while the input is read make the batches
// larger from then on, and every byte still comes once, in order.
TEST(StreamDedupe, BlocksAddedWhileReadingGiveLargerBatches) {
    const std::string list = NumberedLines(2000);
    const auto readerHeld = FewSmallBlocks(list, 13, 5);
    brisk::stream::BlockReader& reader = *readerHeld;
    const std::chrono::seconds longWait(30);
    std::vector<brisk::stream::Block*> batch;
    std::string read;
    std::size_t largest = 0;
    for (std::size_t batches = 0;; ++batches) {
        if (batches == 3) {
            reader.AddBlocks(8);
        }
        batch.clear();
        if (!reader.NextBatch(batch, 10,
                              std::chrono::duration_cast<std::chrono::milliseconds>(longWait))) {
            break;
        }
        if (batches < 3) {
            EXPECT_LE(batch.size(), 3U);  // four blocks, one of them being filled
        }
        largest = std::max(largest, batch.size());
        ReadAndRecycle(reader, batch, read);
    }
    EXPECT_EQ(read, list);
    EXPECT_EQ(largest, 10U);
    EXPECT_EQ(reader.HeldBytes(), 12U * 64U);
}

// A temporary folder that cannot be used is named when the table first
// spills, and not before: a run that fits never touches it.
TEST(StreamDedupe, TemporaryFolderOnlyWhenSpilling) {
    const TempDir dir;
    const std::string list = WordList(6, 40000, 20000);
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{128} << 10}) {
        LineWriter out((dir / "out.txt").string(), LineEnd::Lf);
        RunSettings s;
        s.threads = 2;
        s.memoryLimit = limit;
        s.tempFolder = (dir / "missing").string();
        const auto open = [&](std::size_t) -> std::unique_ptr<brisk::input::ByteSource> {
            return std::make_unique<StringSource>(list, 4096, 1);
        };
        if (limit > (1 << 20)) {
            EXPECT_NO_THROW(brisk::stream::Deduplicate(1, open, s, out, {}));
        } else {
            try {
                brisk::stream::Deduplicate(1, open, s, out, {});
                ADD_FAILURE() << "spilled into a missing folder";
            } catch (const brisk::stream::TempFolderError& e) {
                EXPECT_EQ(e.folder(), s.tempFolder);
                EXPECT_EQ(e.reason(), "No such file or directory");
            }
        }
    }
}

}  // namespace
