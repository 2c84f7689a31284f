// The order stage's bucket sort (SortRecords, SortRecordsInGroups) against
// std::sort of the same items: every size around its thresholds, by line and
// by position, on one worker and several, whole or in groups, through the
// partitions of a real table.
#include "stream_dedupe/output_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stream_dedupe/line_table.h"
#include "stream_dedupe/worker_pool.h"

namespace {

using brisk::RankTable;
using brisk::stream::Item;
using brisk::stream::ItemLess;
using brisk::stream::ItemOrder;
using brisk::stream::LineTable;
using brisk::stream::Record;
using brisk::stream::RecordLayout;
using brisk::stream::WorkerPool;

// MakeTable writes its records with this layout and the first test builds its ItemLess from the
// same one; the two must agree, since the comparator reads keys straight out of the records. The
// tests that need counts use {true, true} instead.
constexpr RecordLayout kLayout{false, true};

// `n` distinct lines, entered at rising positions. Most lines share a few
// first bytes, so that some buckets hold many; high bytes and the empty
// line come too.
LineTable MakeTable(std::size_t n, unsigned partitionBits, std::uint32_t seed) {
    LineTable table(partitionBits, kLayout);
    std::mt19937 random(seed);
    std::uint64_t position = 0;
    // The literal is split after \xff because a hex escape takes in every hex digit that follows
    // it; joined up, the digits 0 to 9 would become part of the escape. The doubled 'a' is drawn
    // twice as often as the other bytes.
    const std::string alphabet =
        "aab\x01\x80\xff"
        "0123456789Zz";
    // The loop runs on the number of distinct lines, not on insertions: short random lines repeat,
    // and a repeat adds no record.
    while (table.Distinct() < n) {
        std::string line;
        const std::size_t length = random() % 14;
        for (std::size_t i = 0; i < length; ++i) {
            // Each of the first two bytes is 's' at least three times in four, so more than half
            // of the lines of two bytes or more start with "ss" and crowd into the same buckets.
            line.push_back(i < 2 && random() % 4 != 0 ? 's' : alphabet[random() % alphabet.size()]);
        }
        const std::uint64_t h = table.Hash(line);
        // The step is 1 to 300, so no two insertions share a position and an order by position has
        // no ties.
        position += 1 + random() % 300;
        table.Insert(table.PartitionOf(h), h, line, position);
    }
    return table;
}

// Items point into the table's own records, so the table must outlive them, and two sorted lists
// can be compared by record pointer. std::sort is not stable; the expected order is unique only
// because no two records compare equal under `less`.
std::vector<Item> Reference(const LineTable& table, const ItemLess& less) {
    std::vector<Item> items;
    for (std::size_t p = 0; p < table.Partitions(); ++p) {
        table.ForEachRecord(p, [&](const Record& r) {
            items.push_back({less.KeyOf(r), r.data()});
        });
    }
    std::sort(items.begin(), items.end(), less);
    return items;
}

// A permutation of the byte values, so different bytes still rank differently: 0 gets 255, 'a'
// (97) gets 158 and 255 gets 0. A sort that compared raw bytes somewhere instead of ranks would
// fail with it.
RankTable Reversed() {
    RankTable r{};
    for (unsigned b = 0; b < 256; ++b) {
        r[b] = static_cast<std::uint8_t>(255 - b);
    }
    return r;
}

struct Case {
    std::size_t lines;
    unsigned workers;
    unsigned partitionBits;
};

TEST(SortRecords, EqualsOneSortAtEverySizeAndWorkerCount) {
    const RankTable reversed = Reversed();
    // The sizes cover an empty table, a single line with more workers than items, and both sides
    // of 2^14 = 16384 items. The larger ones vary the workers and partitions over the same kind of
    // data.
    const Case cases[] = {
        {0, 1, 2},     {1, 3, 2},     {200, 2, 4},   {16383, 1, 8}, {16384, 1, 8},
        {16384, 2, 8}, {40000, 1, 3}, {40000, 7, 8}, {70000, 3, 8}, {70000, 16, 2},
    };
    for (const Case& c : cases) {
        const LineTable table =
            MakeTable(c.lines, c.partitionBits, static_cast<std::uint32_t>(c.lines));
        // One past the highest position, so that every position key fits into bit_width(end) bits:
        // a highest position of 299 gives 300 and 9 bits. An empty table leaves 0, which gives 0
        // bits. Too small a width would break the promise that keyBits makes to the sort about its
        // keys.
        std::uint64_t end = 0;
        for (std::size_t p = 0; p < table.Partitions(); ++p) {
            table.ForEachRecord(p, [&](const Record& r) { end = std::max(end, r.Position() + 1); });
        }
        WorkerPool workers(c.workers);
        for (const ItemOrder order : {ItemOrder::Lines, ItemOrder::Positions}) {
            for (const RankTable* rank : {&brisk::kByteRanks, &reversed}) {
                if (order == ItemOrder::Positions && rank != &brisk::kByteRanks) {
                    continue;  // positions know no ranks
                }
                const ItemLess less(order, kLayout, *rank);
                const unsigned keyBits =
                    order == ItemOrder::Lines ? 64U : static_cast<unsigned>(std::bit_width(end));
                // The sort fills this array itself from the partitions, so it must already hold
                // one item for each record.
                std::vector<Item> items(c.lines);
                brisk::stream::SortRecords(
                    workers, table.Partitions(),
                    [&](std::size_t p, const auto& f) { table.ForEachRecord(p, f); }, items.data(),
                    items.size(), less, keyBits);
                const std::vector<Item> expected = Reference(table, less);
                ASSERT_EQ(items.size(), expected.size());
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // Pointers tell apart even records that would print alike; the key is checked
                    // as well, since callers get both back.
                    ASSERT_EQ(items[i].record, expected[i].record)
                        << c.lines << " lines, " << c.workers << " workers, order "
                        << static_cast<int>(order) << ", item " << i;
                    ASSERT_EQ(items[i].key, expected[i].key);
                }
                // In groups of a 50th of the lines, a third, or all: the
                // groups one after the other are the order.
                for (const std::size_t most : {c.lines / 50 + 1, c.lines / 3 + 1, c.lines + 1}) {
                    std::vector<Item> room;
                    std::vector<Item> grouped;
                    std::size_t rooms = 0;
                    std::size_t groups = 0;
                    brisk::stream::SortRecordsInGroups(
                        workers, table.Partitions(),
                        [&](std::size_t p, const auto& f) { table.ForEachRecord(p, f); }, c.lines,
                        less, keyBits, most,
                        [&](std::size_t count) {
                            // Room is asked for once and then reused by every group, so a group's
                            // items are valid only until the next one is sorted; the callback
                            // below copies them out at once. With no lines no room is asked for.
                            ++rooms;
                            room.resize(count);
                            return room.data();
                        },
                        [&](const Item* group, std::size_t count) {
                            ASSERT_LE(count, room.size());
                            ASSERT_EQ(group, room.data());
                            grouped.insert(grouped.end(), group, group + count);
                            ++groups;
                        });
                    EXPECT_EQ(rooms, c.lines == 0 ? 0U : 1U);
                    ASSERT_EQ(grouped.size(), expected.size()) << most << " a group at most";
                    for (std::size_t i = 0; i < grouped.size(); ++i) {
                        ASSERT_EQ(grouped[i].record, expected[i].record)
                            << c.lines << " lines, " << c.workers << " workers, order "
                            << static_cast<int>(order) << ", groups of " << most << ", item " << i;
                    }
                    // Groups are made of whole buckets, so several of them can be expected only
                    // where BucketBits chooses to have buckets.
                    if (most == c.lines / 50 + 1 &&
                        brisk::stream::BucketBits(c.lines, c.workers, keyBits) > 0) {
                        EXPECT_GT(groups, 2U) << c.lines << " lines in groups of a 50th";
                    }
                }
            }
        }
    }
}

// Lines of a shared stem and a short tail, so that keys tie at every depth:
// stems shorter than 8 bytes, of 8, past 16, past the deepest re-keying;
// tails of the lowest and highest bytes, NUL (ranked as the end) included;
// ranges small enough for the thread's scratch and larger ones.
struct TieCase {
    std::size_t stem;
    std::size_t lines;
    ItemOrder order;
};

TEST(SortBucket, EqualsOneSortWhereKeysTieAtAnyDepth) {
    constexpr RecordLayout kCounted{true, true};
    const RankTable reversed = Reversed();
    const TieCase cases[] = {
        {0, 2, ItemOrder::Lines},         {3, 30, ItemOrder::Lines},
        {8, 25, ItemOrder::Lines},        {8, 600, ItemOrder::Lines},
        {17, 300, ItemOrder::Lines},      {63, 400, ItemOrder::Lines},
        {70, 500, ItemOrder::Lines},      {130, 90, ItemOrder::Lines},
        {5, 3000, ItemOrder::Lines},      {4, 2000, ItemOrder::Counts},
        {4, 40, ItemOrder::Counts},       {6, 2000, ItemOrder::Positions},
        {0, 1, ItemOrder::Positions},     {20, 9000, ItemOrder::Lines},
        {20, 9000, ItemOrder::Positions},
    };
    for (const TieCase& c : cases) {
        LineTable table(2, kCounted);
        // The seed comes from the case, so a failure repeats. Both cases of 9000 lines get 20 *
        // 1000 + 9000 = 29000 and so sort the same lines, once by line and once by position.
        std::mt19937 random(static_cast<std::uint32_t>(c.stem * 1000 + c.lines));
        // The explicit length keeps the bytes after the NUL; without it the string would end at
        // "ab".
        const std::string tails("ab\0\xff\x01", 5);
        std::uint64_t position = 0;
        while (table.Distinct() < c.lines) {
            std::string line(c.stem, 'p');
            // Changed stems are also what lets the loop end. Tails of 0 to 4 bytes out of 5 give
            // only 1 + 5 + 25 + 125 + 625 = 781 different lines on one stem; with a 'q' at any of
            // 20 places there are 21 * 781 = 16401, enough for the 9000 asked for.
            if (c.stem > 2 && random() % 3 == 0) {
                line[random() % c.stem] = 'q';  // some stems differ anywhere
            }
            for (std::size_t i = random() % 5; i > 0; --i) {
                line.push_back(tails[random() % tails.size()]);
            }
            const std::uint64_t h = table.Hash(line);
            position += 1 + random() % 7;
            // Counts repeat a few values, so that ties go to the positions.
            for (std::size_t k = random() % 3; k > 0; --k) {
                // Every insertion has its own position: from 10 with two extra ones, the line goes
                // in at 10, 11 and 12, and the next line starts at 13 or later.
                table.Insert(table.PartitionOf(h), h, line, position++);
            }
            table.Insert(table.PartitionOf(h), h, line, position);
        }
        for (const RankTable* rank : {&brisk::kByteRanks, &reversed}) {
            const ItemLess less(c.order, kCounted, *rank);
            std::vector<Item> items;
            for (std::size_t p = 0; p < table.Partitions(); ++p) {
                table.ForEachRecord(p, [&](const Record& r) {
                    items.push_back({less.KeyOf(r), r.data()});
                });
            }
            // The table hands records out in an order of its own; shuffling keeps the input from
            // being partly sorted already. The copy for std::sort is taken afterwards, so both
            // sorts start from the same items.
            std::shuffle(items.begin(), items.end(), random);
            std::vector<Item> expected = items;
            std::sort(expected.begin(), expected.end(), less);
            brisk::stream::SortBucket(items.data(), items.size(), less);
            for (std::size_t i = 0; i < items.size(); ++i) {
                ASSERT_EQ(items[i].record, expected[i].record)
                    << "stem " << c.stem << ", " << c.lines << " lines, order "
                    << static_cast<int>(c.order) << ", item " << i;
                // While ties are broken, keys may stand for deeper bytes of the line; afterwards
                // each item must hold its first key again.
                ASSERT_EQ(items[i].key, expected[i].key) << "the keys come back";
            }
        }
    }
}

// Records of counts drawn from `counts` (each value equally likely), at
// rising first positions, in `sources` sources of their own.
struct CountCase {
    // A value listed several times is drawn that much more often: {1, 1, 1, 1, 2, 3, 7} gives
    // about four lines in seven a count of 1.
    std::vector<std::uint64_t> counts;
    std::size_t lines;
    unsigned workers;
};

TEST(SortRecords, ByCountEqualsOneSortAtEveryCountAndWorkerCount) {
    constexpr RecordLayout kCounted{true, true};
    constexpr std::size_t kSources = 8;
    const CountCase cases[] = {
        {{1}, 30000, 3},                                   // one count: the positions alone
        {{1, 1, 1, 1, 2, 3, 7}, 50000, 1},                 // most lines seen once
        {{1, 1, 1, 2, 3, 7}, 50000, 15},                   //
        {{1, 2, 65535, 65536, 65537, 1 << 20}, 40000, 4},  // the small table's edge
        {{1, 5, (std::uint64_t{1} << 40) + 3, UINT64_MAX / 3}, 20000, 7},  // huge counts
        {{4, 9}, 10, 2},                                                   // too few for buckets
    };
    for (const CountCase& c : cases) {
        std::mt19937 random(static_cast<std::uint32_t>(c.lines + c.counts.size()));
        std::vector<std::string> sources(kSources);
        std::uint64_t position = 0;
        std::set<std::uint64_t> distinct;
        for (std::size_t i = 0; i < c.lines; ++i) {
            // No table merges these lines, so the same text may occur in several records. That
            // does no harm here, as the order is by count and then by position, and positions are
            // unique.
            const std::string line = std::to_string(random() % 1000000);
            const std::uint64_t count = c.counts[random() % c.counts.size()];
            distinct.insert(count);
            position += 1 + random() % 40;
            std::string& to = sources[random() % kSources];
            // Records lie back to back in one string. The offset is taken before resize, which may
            // move the buffer, so pointers to records are only collected once all sources are
            // full.
            const std::size_t at = to.size();
            to.resize(at + brisk::stream::RecordSize(kCounted, line.size(), count));
            brisk::stream::PutRecord(to.data() + at, kCounted, line, count, position);
        }
        // Has the shape of LineTable's ForEachRecord, a source and a callback. Each step is the
        // record's own size, which must equal the RecordSize it was written with, or the walk
        // would land inside a record.
        const auto forEach = [&](std::size_t src, const auto& f) {
            for (std::size_t at = 0; at < sources[src].size();) {
                const Record r(sources[src].data() + at, kCounted);
                f(r);
                at += r.Size();
            }
        };
        WorkerPool workers(c.workers);
        const brisk::stream::CountRanks ranks(workers, kSources, forEach);
        // Ranks run from 0 to one less than the number of distinct counts: six counts need
        // bit_width(5) = 3 bits, and a single count needs none. The set holds the counts really
        // drawn, as a short list may miss some of its case's values.
        EXPECT_EQ(ranks.Bits(), static_cast<unsigned>(std::bit_width(distinct.size() - 1)));
        const unsigned positionBits = static_cast<unsigned>(std::bit_width(position));
        const ItemLess plain(ItemOrder::Counts, kCounted, brisk::kByteRanks);
        std::vector<Item> expected;
        for (std::size_t src = 0; src < kSources; ++src) {
            forEach(src, [&](const Record& r) { expected.push_back({plain.KeyOf(r), r.data()}); });
        }
        std::sort(expected.begin(), expected.end(), plain);
        // Keyed by rank and position, and by the count alone (the rare list
        // whose ranks and positions pass 64 bits).
        for (const bool ranked : {true, false}) {
            // Rank and position share one 64-bit key, so their widths must fit together. Positions
            // here stay within 50000 * 40 = 2000000, 21 bits, and ranks within 3 bits.
            if (ranked && ranks.Bits() + positionBits > 64) {
                continue;
            }
            const ItemLess less =
                ranked ? ItemLess(kCounted, brisk::kByteRanks, ranks, positionBits) : plain;
            for (const std::size_t most : {c.lines / 20 + 1, c.lines + 1}) {
                std::vector<Item> room;
                std::vector<Item> sorted;
                brisk::stream::SortRecordsInGroups(
                    workers, kSources, forEach, c.lines, less,
                    ranked ? ranks.Bits() + positionBits : 64U, most,
                    [&](std::size_t count) {
                        room.resize(count);
                        return room.data();
                    },
                    [&](const Item* group, std::size_t count) {
                        sorted.insert(sorted.end(), group, group + count);
                    });
                ASSERT_EQ(sorted.size(), expected.size());
                for (std::size_t i = 0; i < sorted.size(); ++i) {
                    // Only records are compared, not keys: a ranked key holds rank and position,
                    // while the expected items were keyed by the count.
                    ASSERT_EQ(sorted[i].record, expected[i].record)
                        << c.lines << " lines, " << c.workers << " workers, ranked " << ranked
                        << ", groups of " << most << ", item " << i;
                }
            }
        }
    }
}

TEST(SortRecords, BucketsCostAtMostAByteAnItem) {
    for (const std::size_t n : {std::size_t{1} << 14, std::size_t{100000}, std::size_t{3590579}}) {
        for (const unsigned workers : {1U, 2U, 15U, 64U}) {
            const unsigned bits = brisk::stream::BucketBits(n, workers, 64);
            if (bits != 0) {
                // Eight bytes for each worker and bucket may not exceed one byte an item. For
                // 16384 items one worker may have up to 2048 buckets (11 bits), 64 workers only 32
                // (5 bits). Zero bits means no buckets, so there is nothing to bound.
                EXPECT_LE(std::size_t{workers} * (std::size_t{1} << bits) * 8, n)
                    << n << " items, " << workers << " workers";
            }
            // Keys of 5 bits have at most 32 values, so more buckets than that could never fill.
            EXPECT_LE(brisk::stream::BucketBits(n, workers, 5), 5U);
        }
    }
}

}  // namespace
