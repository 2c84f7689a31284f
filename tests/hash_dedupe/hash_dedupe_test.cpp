// The hash engine against the window's engine and the plain model: line
// ends and both rules for the last line, several inputs, every thread
// count, colliding hashes, hostile bytes, long lines, counts, lookups and
// marks, and the record source of partitions.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine_support.h"
#include "hash_dedupe/dedupe.h"
#include "hash_dedupe/line_source.h"

namespace brisk::engine_test {
namespace {

using hash_dedupe::DetectLineEnd;
using hash_dedupe::Order;
using hash_dedupe::Segment;

// The text has a lone LF at index 10 and a lone CR at index 13, but no CR LF pair. Split at LF it
// gives two lines, of 10 and 245 bytes; split at CR LF it stays whole.
std::string AllBytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Lines of the given line end from a few pieces, mostly repeated.
std::string RandomList(std::mt19937_64& rng, std::size_t lines, const std::string& end,
                       bool highBytes) {
    // The forms with X and Y differ from each other only in their ninth byte. A drawn CR that
    // comes last before the line end turns "\n" into CR LF and "\r\n" into CR CR LF, so a list for
    // one line end also holds traces of the other.
    static const char* const kPieces[] = {
        "a", "b",         "ab",       "abcdefgh", "abcdefghX", "abcdefghY", "Zeta", "zeta", "",
        " ", "\xE9t\xE9", "\x80\x9F", "pass",     "word",      "1",         "123",  "\r",   "x\ry"};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        // One to three pieces, since the loop below includes its upper bound. Different draws can
        // give the same line: "a" then "b" equals the single piece "ab".
        const std::size_t parts = rng() % 3;
        for (std::size_t k = 0; k <= parts; ++k) {
            out += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
        }
        // About one line in eight gets an arbitrary byte. It may be LF, which splits the line when
        // the end is "\n", so the result can hold more lines than were asked for; callers take the
        // true count from an engine or the model.
        if (highBytes && rng() % 8 == 0) {
            out.push_back(static_cast<char>(rng() % 256));
        }
        out += end;
    }
    return out;
}

// The name only labels failures. The bytes are a std::string because many cases contain NULs,
// which a C string would cut short.
struct TextCase {
    const char* name;
    std::string bytes;
};

std::vector<TextCase> TextCases() {
    const std::string all = AllBytes();
    std::string long8;  // lines equal in their first 8 bytes
    // Nine tails, seven of them distinct, since "1" and "" come twice. Each is written with both
    // line ends: split at LF, the second copy keeps its CR and is another line, so there are 18
    // lines and 14 distinct ones. Split at CR LF, the LF stays inside the line, as in
    // "prefix__1\nprefix__1".
    for (const char* tail : {"1", "", "2", "1", "10", "\xFF", "\x80", "0", ""}) {
        long8 += std::string("prefix__") + tail + "\n";
        long8 += std::string("prefix__") + tail + "\r\n";
    }
    // The length 13 in the case of NUL bytes takes in the literal's own terminator, so that text
    // ends in a line of one NUL without a line end. Split at LF it has five lines, two of them
    // distinct.
    return {
        {"empty", ""},
        {"one line end", "\n"},
        {"one crlf", "\r\n"},
        {"no line end", "word"},
        {"dupes lf", "b\na\nb\na\n"},
        {"dupes crlf", "b\r\na\r\nb\r\na\r\n"},
        {"no final end", "b\na\nb"},
        {"empty lines", "\n\n\r\n\r\n\nx\n\n"},
        {"lone cr and lf", "a\rb\na\rb\r\na\r\rb\n\r\n\r"},
        {"cr cr lf", "x\r\r\nx\r\nx\r\r\n"},
        {"nul bytes", std::string("a\0b\na\0b\n\0\n\0\n", 13)},
        {"all bytes", all + "\n" + all + "\r\n" + all},
        {"each byte a line",
         [&] {
             std::string s;
             // Counting down means that sorting has to reverse the lines, and returning the text
             // twice makes each one a duplicate. Byte 10 is itself an LF, so split at LF it yields
             // two empty lines instead of a line of one byte.
             for (int b = 255; b >= 0; --b) {
                 s += static_cast<char>(b);
                 s += "\n";
             }
             return s + s;
         }()},
        {"differ after 8 bytes", long8},
        {"capitals before small", "b\nB\na\nA\n\xC0\n\xE0\n_\n[\n"},
        {"long shared prefixes and trailing NULs",
         [] {
             // Enough lines per group for the sort's radix passes, deeper
             // than they go; lines that differ only in trailing NULs.
             std::string s;
             const std::string prefix(70, 'p');
             // Each round writes three lines. For i = 40 they are the prefix with "6" and one NUL,
             // "a" with 40 NULs, and "ab" with no c. The 41 rounds give 41 distinct lines of the
             // first kind, 41 of the second and 5 of the third. Counting down puts the longest run
             // of NULs first, so a sort must move the shorter lines ahead of it.
             for (int i = 40; i >= 0; --i) {
                 // (appended piece by piece: GCC 12 sees a false overlap in
                 // "a" + std::string(...))
                 s += prefix + std::to_string(i % 17);
                 // The "a" after the LF already begins the next line, and the "ab" in the next
                 // statement does the same for the third.
                 s.append(static_cast<std::size_t>(i % 3), '\0').append("\na");
                 s.append(static_cast<std::size_t>(i), '\0').append("\nab");
                 s.append(static_cast<std::size_t>(i % 5), 'c').append("\n");
             }
             return s;
         }()},
        {"high controls", "\x80\n\x9F\n\x81\n\x8D\n\x8F\n\x90\n\x9D\n\x91\n\x92\n\xFF\n"},
    };
}

// Every text case, both line ends, both modes: the window's rule against the
// window's engine and the model, the Unix rule against the model; sorted
// in byte order against the model too.
TEST(HashEngine, SameAsWindowEngineAndModel) {
    for (const TextCase& c : TextCases()) {
        for (const LineEnd end : {LineEnd::Lf, LineEnd::CrLf}) {
            for (const bool keepOrder : {false, true}) {
                for (const bool window : {true, false}) {
                    const std::vector<Segment> segments{Segment{c.bytes, end, window}};
                    SCOPED_TRACE(std::string(c.name) + (end == LineEnd::Lf ? " LF" : " CRLF") +
                                 (keepOrder ? " keep" : " sorted") +
                                 (window ? " window" : " unix"));
                    // A block size of 7 bytes is less than the length of many of these lines, so
                    // lines and CR LF pairs can lie across block boundaries.
                    const Outcome got = HashRun(segments, keepOrder, 2, {}, 7);
                    EXPECT_EQ(got, Model(segments, keepOrder).outcome);
                    // WindowRun splits with SplitText, which returns the piece after the last
                    // delimiter even when it is empty: "b\n" is two lines there and one under the
                    // Unix rule. Only the window rule can therefore be compared with it.
                    if (window) {
                        EXPECT_EQ(got, WindowRun(c.bytes, keepOrder, end));
                    }
                    // The orders differ because the code page maps some bytes of 0x80..0x9F to
                    // codes above 0xFF: these sort after 0xFF by code but before it by byte. With
                    // keepOrder the model ignores byteOrder, so there would be nothing new to
                    // compare.
                    if (!keepOrder) {
                        EXPECT_EQ(HashRun(segments, false, 2, {.ranks = &kByteRanks}, 7),
                                  Model(segments, false, true).outcome)
                            << "byte order";
                    }
                }
            }
        }
    }
}

TEST(HashEngine, IdenticalAtEveryThreadCount) {
    // The fixed seed gives the same lists on each run. The generator carries on into the second
    // line end, so the two lists are different draws.
    std::mt19937_64 rng(7);
    for (const char* end : {"\n", "\r\n"}) {
        const std::string bytes = RandomList(rng, 60000, end, true);
        const LineEnd lineEnd = std::string(end) == "\n" ? LineEnd::Lf : LineEnd::CrLf;
        for (const bool keepOrder : {false, true}) {
            const std::vector<Segment> segments{Segment{bytes, lineEnd, true}};
            const Outcome window = WindowRun(bytes, keepOrder, lineEnd);
            // Without repeated lines the comparisons below would pass even if nothing were
            // removed.
            ASSERT_GT(window.lines, window.unique);
            for (unsigned threads = 1; threads <= 8; ++threads) {
                SCOPED_TRACE(threads);
                // Small blocks: many threads at work on the same shards.
                EXPECT_EQ(HashRun(segments, keepOrder, threads, {}, 512), window);
            }
        }
    }
}

TEST(HashEngine, ListsOfManyOutputChunks) {
    // Eleven chunks of output: three rounds of formatting on two threads,
    // the last one short; each line once or more, shuffled.
    constexpr std::size_t kDistinct = 11 * hash_dedupe::kFormatChunk - 5;
    std::mt19937_64 rng(5);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        lines.push_back(std::to_string(i));
        // The added high byte keeps the lines distinct, because their digits already differ.
        if (i % 7 == 0) {
            lines.back().push_back('\xE9');
        }
    }
    // The index stays below kDistinct, so only the original lines are repeated: the list doubles
    // in length while its distinct count stays the same.
    for (std::size_t i = 0; i < kDistinct; ++i) {
        lines.push_back(lines[rng() % kDistinct]);
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    // The text ends in LF. With the window rule that would add an empty line and make the distinct
    // count kDistinct + 1, failing the assertion below.
    const std::vector<Segment> segments{Segment{bytes, LineEnd::Lf, false}};
    for (const bool keepOrder : {false, true}) {
        const Outcome expected = Model(segments, keepOrder).outcome;
        ASSERT_EQ(expected.unique, kDistinct);
        for (const unsigned threads : {1U, 2U, 3U}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(HashRun(segments, keepOrder, threads), expected);
            // A write that fails ends the run with the writer's error, with
            // the other workers neither waiting for it nor writing on.
            hash_dedupe::Workers workers(threads);
            const hash_dedupe::TextSource source(segments);
            // On Linux /dev/full can be opened, but writing to it fails for lack of space. The
            // writer is built outside EXPECT_THROW, so the error has to come out of Dedupe itself.
            LineWriter full("/dev/full", LineEnd::Lf);
            EXPECT_THROW(
                hash_dedupe::Dedupe(workers, source,
                                    keepOrder ? Order::FirstOccurrence : Order::Codes, full),
                OutputError);
        }
    }
}

// With one hash value for all lines, neither shard, tag nor home can tell two lines apart. The
// result is right only if the engine compares the bytes of the lines themselves.
TEST(HashEngine, EveryLineCollidingStillExact) {
    std::mt19937_64 rng(11);
    const std::string bytes = RandomList(rng, 3000, "\n", true);
    for (const bool keepOrder : {false, true}) {
        const std::vector<Segment> segments{Segment{bytes, LineEnd::Lf, true}};
        const Outcome window = WindowRun(bytes, keepOrder, LineEnd::Lf);
        for (const unsigned threads : {1U, 4U}) {
            EXPECT_EQ(HashRun(segments, keepOrder, threads, {.hash = EveryLineCollides}, 256),
                      window);
        }
    }
}

TEST(HashEngine, SeveralInputsReadAsOneList) {
    // Mixed line ends and rules; an input's empty last line (window rule)
    // and the next input's first line keep their own positions.
    const std::vector<Segment> segments{
        Segment{"b\r\na\r\n", LineEnd::CrLf, true},
        Segment{"c\n\nb\na", LineEnd::Lf, false},
        Segment{"", LineEnd::Lf, false},
        Segment{"\na\r\nz\n", LineEnd::Lf, true},
        Segment{"a\r\nq", LineEnd::CrLf, false},
    };
    for (const bool keepOrder : {false, true}) {
        for (const unsigned threads : {1U, 3U}) {
            EXPECT_EQ(HashRun(segments, keepOrder, threads, {}, 1),
                      Model(segments, keepOrder).outcome);
        }
    }
    // The inputs give 3, 4, 0, 4 and 2 lines. In order of first occurrence the distinct ones are
    // b, a, the empty line, c, a with a CR, z and q. The fourth input is split at LF and so keeps
    // that CR, and the output uses the first input's CR LF throughout.
    EXPECT_EQ(HashRun(segments, true, 2).output, "b\r\na\r\n\r\nc\r\na\r\r\nz\r\nq\r\n");
}

TEST(HashEngine, LinesOfSixteenMebibytesAndMore) {
    std::string big(std::size_t{17} << 20, 'x');
    // The NUL near the start catches code that treats a line as a C string, and the changed last
    // byte below forces a comparison to read all 17 MiB.
    big[12345] = '\0';
    std::string other = big;
    other.back() = 'y';
    // The five lines are big, other, big, x and other, the last without a line end, so three are
    // distinct.
    const std::string bytes = big + "\n" + other + "\n" + big + "\nx\n" + other;
    for (const bool keepOrder : {false, true}) {
        const std::vector<Segment> segments{Segment{bytes, LineEnd::Lf, true}};
        const Outcome got = HashRun(segments, keepOrder, 3);
        EXPECT_EQ(got.lines, 5U);
        EXPECT_EQ(got.unique, 3U);
        EXPECT_TRUE(got == WindowRun(bytes, keepOrder, LineEnd::Lf));
    }
}

TEST(HashEngine, DetectLineEnd) {
    // The first LF decides: a CR directly before it means CR LF, otherwise the answer is LF. Later
    // line ends and lone CRs do not matter, and a text without any LF counts as LF.
    const struct {
        const char* text;
        LineEnd end;
    } cases[] = {
        {"", LineEnd::Lf},           {"abc", LineEnd::Lf},          {"a\nb\r\n", LineEnd::Lf},
        {"a\r\nb\n", LineEnd::CrLf}, {"\r\n", LineEnd::CrLf},       {"\n\r\n", LineEnd::Lf},
        {"a\rb\nc", LineEnd::Lf},    {"a\r\rb\r\n", LineEnd::CrLf}, {"\r", LineEnd::Lf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DetectLineEnd(c.text), c.end) << c.text;
    }
}

TEST(HashEngine, CountsLookupsMarksAndKeep) {
    std::mt19937_64 rng(3);
    const std::string bytes = RandomList(rng, 5000, "\n", false);
    const std::vector<Segment> segments{Segment{bytes, LineEnd::Lf, false}};
    const ModelRun model = Model(segments, true);
    const hash_dedupe::TextSource source(segments, 300);
    hash_dedupe::Workers workers(4);
    hash_dedupe::DistinctTable<hash_dedupe::TextSource> table(source, {.counts = true});
    table.Build(workers);
    ASSERT_EQ(table.Lines(), model.outcome.lines);
    ASSERT_EQ(table.Distinct(), model.counts.size());
    table.EnableMarks();
    for (const auto& [line, count] : model.counts) {
        const auto slot = table.Find(line);
        ASSERT_TRUE(slot.has_value()) << line;
        EXPECT_EQ(table.CountOf(*slot), count);
        EXPECT_EQ(source.LineAt(table.FirstPosition(*slot)), line);
        // Marks go only on lines of odd length, so the filter on zero marks further down must
        // return exactly the even ones, among them the empty line with length 0.
        if (line.size() % 2 == 1) {
            table.AddMarks(*slot, 4);
        }
    }
    EXPECT_FALSE(table.Find("not in the list").has_value());
    // Lines are stored without their line end, so a key that includes it must not match even where
    // the bare line is in the list.
    EXPECT_FALSE(table.Find("abcdefgh\n").has_value());
    std::uint64_t visited = 0;
    std::mutex mutex;
    table.ForEachDistinct(workers, [&](auto, std::uint64_t, std::uint64_t count) {
        // The callback may run on several workers at once, so the shared sum needs the lock. Each
        // input line counts once towards its distinct line, which is why the sum must equal the
        // total number of lines.
        const std::lock_guard<std::mutex> lock(mutex);
        visited += count;
    });
    EXPECT_EQ(visited, model.outcome.lines);

    // Only the lines of even length, marked 0, in first-occurrence order with their counts.
    const hash_dedupe::DistinctList list =
        table.Collect(workers, Order::FirstOccurrence,
                      [](std::uint64_t, std::uint64_t, std::uint8_t marks) { return marks == 0; });
    std::vector<std::string> expected;
    for (const std::string& line : ModelLines(segments[0])) {
        if (line.size() % 2 == 0 && (expected.empty() || std::find(expected.begin(), expected.end(),
                                                                   line) == expected.end())) {
            expected.push_back(line);
        }
    }
    ASSERT_EQ(list.Size(), expected.size());
    ASSERT_TRUE(list.Counted());
    for (std::size_t i = 0; i < list.Size(); ++i) {
        EXPECT_EQ(source.LineAt(list.Position(i)), expected[i]);
        EXPECT_EQ(list.Count(i), model.counts.at(expected[i]));
    }
}

TEST(HashEngine, CountedListsInBothOrders) {
    std::mt19937_64 rng(5);
    const std::string bytes = RandomList(rng, 20000, "\r\n", true);
    const std::vector<Segment> segments{Segment{bytes, LineEnd::CrLf, true}};
    // Counting must not change the output, so runs with counts, other thread counts and smaller
    // blocks are held against one plain run.
    for (const bool keepOrder : {false, true}) {
        const Outcome plain = HashRun(segments, keepOrder, 4);
        for (const unsigned threads : {1U, 5U}) {
            EXPECT_EQ(HashRun(segments, keepOrder, threads, {.counts = true}, 1000), plain);
        }
    }
}

TEST(HashEngine, WorkersRunEveryItemOnceAndPassFailuresOn) {
    for (const unsigned threads : {1U, 2U, 7U}) {
        hash_dedupe::Workers workers(threads);
        EXPECT_EQ(workers.Count(), threads);
        // The counters start at 0 and are atomic because several workers may add at once. A
        // skipped index would leave 0 and a repeated one would leave 2.
        std::vector<std::atomic<int>> seen(1000);
        workers.ForEachIndex(
            seen.size(), [&](std::size_t i) { seen[i].fetch_add(1); }, 3);
        for (const auto& s : seen) {
            EXPECT_EQ(s.load(), 1);
        }
        EXPECT_THROW(workers.Run([](unsigned w) {
            if (w == 0) {
                throw std::runtime_error("job failed");
            }
        }),
                     std::runtime_error);
        // The same workers must still be usable after a failed job. A plain int is enough: only
        // worker 0 writes it, and it is read after Run has returned.
        int after = 0;
        workers.Run([&](unsigned w) {
            if (w == 0) {
                after = 1;
            }
        });
        EXPECT_EQ(after, 1);
    }
    EXPECT_GE(hash_dedupe::AvailableProcessors(), 1U);
}

TEST(HashEngine, DefaultThreadsFollowTheAffinity) {
    // As taskset would: the default is the processors this thread may use.
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    const int allowed = CPU_COUNT(&saved);
    EXPECT_EQ(hash_dedupe::AvailableProcessors(), static_cast<unsigned>(allowed));
    EXPECT_EQ(hash_dedupe::Workers().Count(), static_cast<unsigned>(allowed));
    int first = 0;
    // The lowest allowed processor need not be 0, for example in a container. The loop ends
    // because a thread's mask has at least one processor.
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    for (const int cpus : {1, 2}) {
        if (cpus > allowed) {
            continue;
        }
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        // Takes the lowest allowed processors: with 3, 5 and 6 allowed and two wanted, the mask
        // becomes 3 and 5. The check above ensures that enough of them exist for the loop to end.
        for (int c = first, added = 0; added < cpus; ++c) {
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &fewer);
                ++added;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
        // These checks are EXPECT and not ASSERT, so a wrong count still reaches the call that
        // restores the saved mask for later tests in this process.
        EXPECT_EQ(hash_dedupe::AvailableProcessors(), static_cast<unsigned>(cpus));
        EXPECT_EQ(hash_dedupe::Workers().Count(), static_cast<unsigned>(cpus));
        ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    }
}

}  // namespace
}  // namespace brisk::engine_test

namespace brisk::engine_test {
namespace {

TEST(HashEngine, SameBytesAtEveryLengthAndPlace) {
    // Each length up to past the library call's threshold, a difference at
    // each place, in buffers of exactly that length (ASan sees any overread).
    for (std::size_t n = 0; n <= 40; ++n) {
        // Length 0 is included: two empty ranges must compare equal, and the inner loop then has
        // no place to change.
        const std::unique_ptr<char[]> a(new char[n + 1]);
        const std::unique_ptr<char[]> b(new char[n + 1]);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = b[i] = static_cast<char>('a' + i % 26);
        }
        EXPECT_TRUE(hash_dedupe::source_detail::SameBytes(a.get(), b.get(), n)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            // Flipping one bit always changes the byte, as in 0x61 to 0x21. The same flip after
            // the check restores it, so exactly one place differs at a time.
            b[at] ^= 0x40;
            EXPECT_FALSE(hash_dedupe::source_detail::SameBytes(a.get(), b.get(), n))
                << n << " " << at;
            b[at] ^= 0x40;
        }
    }
}

}  // namespace
}  // namespace brisk::engine_test
