// The table's records: every field at the edges of its widths written and
// read back, in memory and through a spilled run read in small pieces;
// counts that outgrow their bytes, which move their records, in the table
// and when spilled records are combined; the marks of a table with wide
// counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "stream_dedupe/line_table.h"
#include "stream_dedupe/spill_runs.h"
#include "support/files.h"

namespace {

using brisk::stream::LineTable;
using brisk::stream::PutRecord;
using brisk::stream::ReadRecordPrefix;
using brisk::stream::Record;
using brisk::stream::RecordLayout;
using brisk::stream::RecordSize;
using brisk::stream::RunReader;
using brisk::stream::RunWriter;
using brisk::stream::SpillFile;

struct Field {
    std::uint64_t count;
    std::uint64_t position;
    std::string line;
    std::string written;  // empty: the line itself
};

const RecordLayout kLayouts[] = {
    {false, false, false, false}, {true, false, false, false},    {false, true, false, false},
    {true, true, false, false},   {true, true, true, false},      {false, true, true, false},
    {true, false, false, true},   {false, true, false, false, 4}, {true, true, false, false, 5},
    {true, true, true, false, 4}, {true, true, false, false, 1},  {false, true, true, false, 3},
};

std::vector<Field> EdgeFields() {
    const std::uint64_t counts[] = {1,     255,         256,         65535,
                                    65536, 0xFFFFFFFFU, 0x100000000, UINT64_MAX};
    const std::uint64_t positions[] = {0,         127, 128, 16383, 16384, std::uint64_t{1} << 34,
                                       UINT64_MAX};
    const std::string lines[] = {"", "a", std::string(31, 'x'), std::string(32, 'y'),
                                 std::string(300, '\xff')};
    std::vector<Field> fields;
    std::size_t k = 0;
    for (const std::uint64_t c : counts) {
        for (const std::uint64_t p : positions) {
            for (const std::string& l : lines) {
                fields.push_back({c, p, l, k % 3 == 0 ? "W" + l : ""});
                ++k;
            }
        }
    }
    return fields;
}

void ExpectRecord(const Record& r, const RecordLayout& layout, const Field& f) {
    EXPECT_EQ(r.Count(), layout.counts ? f.count : 1);
    EXPECT_EQ(r.Position(), layout.positions ? f.position : 0);
    EXPECT_EQ(r.Line(), f.line);
    EXPECT_EQ(r.Written(), layout.written && !f.written.empty() ? f.written : f.line);
    EXPECT_FALSE(r.Dead());
}

std::string Encode(const RecordLayout& layout, const Field& f) {
    const std::string_view written = f.written.empty() ? std::string_view() : f.written;
    std::string bytes(RecordSize(layout, f.line.size(), f.count, written), '?');
    char* end = PutRecord(bytes.data(), layout, f.line, f.count, f.position, written);
    EXPECT_EQ(static_cast<std::size_t>(end - bytes.data()), bytes.size());
    return bytes;
}

// The fields a layout holds: positions up to its width.
std::vector<Field> FieldsOf(const RecordLayout& layout) {
    std::vector<Field> fields;
    for (const Field& f : EdgeFields()) {
        if (!layout.positions || f.position <= layout.MostPosition()) {
            fields.push_back(f);
        }
    }
    // The highest position of the width.
    if (layout.positions) {
        fields.push_back({3, layout.MostPosition(), "top", ""});
    }
    return fields;
}

TEST(Records, EveryFieldAtItsEdgesReadsBack) {
    for (const RecordLayout& layout : kLayouts) {
        for (const Field& f : FieldsOf(layout)) {
            SCOPED_TRACE(std::to_string(layout.counts) + std::to_string(layout.positions) +
                         std::to_string(layout.written) + std::to_string(layout.wideCounts) +
                         " position bytes " + std::to_string(layout.positionBytes) + " count " +
                         std::to_string(f.count) + " position " + std::to_string(f.position) +
                         " length " + std::to_string(f.line.size()));
            const std::string bytes = Encode(layout, f);
            const Record r(bytes.data(), layout);
            ExpectRecord(r, layout, f);
            EXPECT_EQ(r.Size(), bytes.size());
            // The prefix read from the record's bytes, and refused when they
            // end before it.
            std::size_t prefix = 0;
            std::uint64_t length = 0;
            ASSERT_TRUE(ReadRecordPrefix(bytes.data(), bytes.size(), layout, prefix, length));
            EXPECT_EQ(length, f.line.size());
            EXPECT_EQ(bytes.data() + prefix, r.Line().data());
            EXPECT_FALSE(ReadRecordPrefix(bytes.data(), prefix - 1, layout, prefix, length));
        }
    }
}

TEST(Records, NarrowFieldsForSmallValues) {
    // A word of a list of 100 MB: its position in 4 bytes, a count below
    // 256 in one.
    const RecordLayout both{true, true, false, false, 4};
    EXPECT_EQ(RecordSize(both, 11, 3), 1 + 1 + 4 + 11U);
    EXPECT_EQ(RecordSize(both, 11, 300), 1 + 2 + 4 + 11U);
    EXPECT_EQ(RecordSize(RecordLayout{false, true, false, false, 4}, 11, 1), 1 + 4 + 11U);
    EXPECT_EQ(RecordSize(RecordLayout{true, false, false, true}, 11, 1), 1 + 8 + 11U);
    // The most a record may take bounds every record.
    for (const RecordLayout& layout : kLayouts) {
        for (const Field& f : FieldsOf(layout)) {
            const std::size_t most =
                layout.HeadBytes(f.line.size()) + layout.MostFieldBytes(f.count) + f.line.size();
            // (and a byte for the written form, when it is the line's)
            EXPECT_LE(RecordSize(layout, f.line.size(), f.count), most + (layout.written ? 1 : 0));
            EXPECT_LE(most - f.line.size(), brisk::stream::kMostRecordPrefix);
        }
    }
}

TEST(Records, RunOfMixedWidthsReadsBackThroughASmallBuffer) {
    const brisk::test_support::TempDir dir;
    for (const RecordLayout& layout : kLayouts) {
        SpillFile file(dir.path().string());
        const std::vector<Field> fields = FieldsOf(layout);
        RunWriter w(file, 4096);
        for (const Field& f : fields) {
            const std::string bytes = Encode(layout, f);
            w.Add(bytes.data(), bytes.size());
        }
        const brisk::stream::SpillRun run = w.Finish();
        EXPECT_EQ(run.records, fields.size());
        std::size_t k = 0;
        // A buffer shorter than some records: their fields straddle reads.
        for (RunReader r(file, run, layout, 64); !r.Done(); r.Next()) {
            ASSERT_LT(k, fields.size());
            ExpectRecord(r.Current(), layout, fields[k]);
            ++k;
        }
        EXPECT_EQ(k, fields.size());
    }
}

// The counts of a table as the model counts them, every line once in the
// walk of the arena, at its first position.
void ExpectCounts(const LineTable& table, const std::map<std::string, Field>& model) {
    std::map<std::string, Field> seen;
    for (std::size_t p = 0; p < table.Partitions(); ++p) {
        table.ForEachRecord(p, [&](const Record& r) {
            EXPECT_TRUE(
                seen.emplace(std::string(r.Line()), Field{r.Count(), r.Position(), {}, {}}).second)
                << "twice: " << r.Line();
        });
    }
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& [line, f] : model) {
        const auto it = seen.find(line);
        ASSERT_NE(it, seen.end()) << line;
        EXPECT_EQ(it->second.count, f.count) << line;
        EXPECT_EQ(it->second.position, f.position) << line;
        const std::uint64_t h = table.Hash(line);
        const char* at = table.Find(table.PartitionOf(h), h, line);
        ASSERT_NE(at, nullptr) << line;
        EXPECT_EQ(Record(at, table.Layout()).Count(), f.count) << line;
    }
    EXPECT_EQ(table.Distinct(), model.size());
}

TEST(Records, CountsThatOutgrowTheirBytesMoveTheirRecords) {
    // Lines met past 255 and 65535 times among lines met once or twice, in
    // a shuffled order: the hot lines move, the others stay where they are.
    std::vector<std::string> lines;
    const std::pair<std::string, std::size_t> hot[] = {
        {"hot-70000", 70000}, {"warm-300", 300}, {"warm-256", 256}, {"", 255}, {"x", 65536}};
    for (const auto& [line, n] : hot) {
        lines.insert(lines.end(), n, line);
    }
    for (int i = 0; i < 3000; ++i) {
        lines.insert(lines.end(), 1 + i % 2, "cold-" + std::to_string(i));
    }
    std::shuffle(lines.begin(), lines.end(), std::mt19937(16));
    for (const RecordLayout layout : {RecordLayout{true, false}, RecordLayout{true, true}}) {
        LineTable table(2, layout);
        std::map<std::string, Field> model;
        std::uint64_t position = 0;
        for (const std::string& line : lines) {
            const std::uint64_t h = table.Hash(line);
            const bool added = table.Insert(table.PartitionOf(h), h, line, position);
            auto [it, fresh] =
                model.try_emplace(line, Field{0, layout.positions ? position : 0, {}, {}});
            EXPECT_EQ(added, fresh);
            ++it->second.count;
            position += 1 + line.size();
        }
        ExpectCounts(table, model);
        // What the moves leave behind is small: at most three records of
        // each hot line.
        std::uint64_t bytes = 0;
        for (const auto& [line, f] : model) {
            bytes += RecordSize(layout, line.size(), f.count);
        }
        std::uint64_t dead = 0;
        for (const auto& [line, n] : hot) {
            dead += 3 * RecordSize(layout, line.size(), UINT64_MAX);
        }
        EXPECT_LE(table.ArenaBytes(), (bytes + dead) * 5 / 4 + 4096 * table.Partitions());
    }
}

// The plain insert (records of the line alone) agrees with the general one
// line by line, and leaves the same records in the same order, through
// tags that collide, lines of every length around the comparison's word
// sizes, empty lines and the growth of the slots.
// `count` lines of up to `longest - 1` bytes of three letters: many repeats.
std::vector<std::string> FewLetterLines(std::uint32_t seed, int count, unsigned longest) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line(random() % longest, 'a');
        for (char& c : line) {
            c = static_cast<char>('a' + random() % 3);
        }
        lines.push_back(line);
    }
    return lines;
}

// A hash of few values: most tags collide, and lines are told apart by their
// bytes.
std::uint64_t FewHashes(std::string_view line) {
    return brisk::stream::HashLine(line) & 0xF000'0300'0000'0000ULL;
}

// The table's own hash (null) and FewHashes.
const brisk::stream::HashFunction kBothHashes[] = {nullptr, FewHashes};

TEST(Records, PlainInsertAgreesWithInsert) {
    const std::vector<std::string> lines = FewLetterLines(23, 20000, 40);
    for (const brisk::stream::HashFunction hash : kBothHashes) {
        const RecordLayout plain{false, false};
        ASSERT_TRUE(plain.Plain());
        LineTable general(2, plain, hash);
        LineTable fast(2, plain, hash);
        for (const std::string& line : lines) {
            const std::uint64_t h = general.Hash(line);
            const std::size_t p = general.PartitionOf(h);
            EXPECT_EQ(fast.InsertPlain(p, h, line), general.Insert(p, h, line, 0)) << line;
        }
        for (std::size_t p = 0; p < general.Partitions(); ++p) {
            std::vector<std::string> a;
            std::vector<std::string> b;
            general.ForEachRecord(p, [&](const Record& r) { a.emplace_back(r.Line()); });
            fast.ForEachRecord(p, [&](const Record& r) { b.emplace_back(r.Line()); });
            EXPECT_EQ(a, b) << "partition " << p;
        }
        EXPECT_EQ(fast.Distinct(), general.Distinct());
        EXPECT_EQ(fast.HeldBytes(), general.HeldBytes());
    }
}

// The counting insert agrees with the general one: the same lines new, and
// the same records (counts, positions, lines) in the same order, with and
// without positions, through colliding tags and counts that outgrow one,
// two and four bytes (their records move).
TEST(Records, CountedInsertAgreesWithInsert) {
    std::vector<std::string> lines = FewLetterLines(29, 12000, 30);
    lines.insert(lines.end(), 70000, "hot");
    lines.insert(lines.end(), 300, "warm");
    std::shuffle(lines.begin(), lines.end(), std::mt19937(30));
    for (const RecordLayout layout :
         {RecordLayout{true, false}, RecordLayout{true, true, false, false, 4}}) {
        for (const brisk::stream::HashFunction hash : kBothHashes) {
            ASSERT_TRUE(layout.CountedOnly());
            LineTable general(2, layout, hash);
            LineTable fast(2, layout, hash);
            std::uint64_t position = 0;
            for (const std::string& line : lines) {
                const std::uint64_t h = general.Hash(line);
                const std::size_t p = general.PartitionOf(h);
                EXPECT_EQ(fast.InsertCounted(p, h, line, position),
                          general.Insert(p, h, line, position))
                    << line;
                position += line.size() + 1;
            }
            for (std::size_t p = 0; p < general.Partitions(); ++p) {
                using Fields = std::tuple<std::string, std::uint64_t, std::uint64_t>;
                std::vector<Fields> a;
                std::vector<Fields> b;
                general.ForEachRecord(p, [&](const Record& r) {
                    a.emplace_back(std::string(r.Line()), r.Count(), r.Position());
                });
                fast.ForEachRecord(p, [&](const Record& r) {
                    b.emplace_back(std::string(r.Line()), r.Count(), r.Position());
                });
                EXPECT_EQ(a, b) << "partition " << p;
            }
            EXPECT_EQ(fast.HeldBytes(), general.HeldBytes());
        }
    }
}

TEST(Records, CombinedCountsMoveToEveryWidth) {
    // Spilled records of one line combined: the sum passes 1, 2 and 4 bytes.
    const RecordLayout layout{true, true};
    const std::uint64_t pieces[] = {200, 100, 65000, 0xFFFF0000U, 0x10000, 1, UINT64_MAX / 4};
    LineTable table(0, layout);
    std::map<std::string, Field> model;
    std::uint64_t position = 1000;
    for (const std::uint64_t n : pieces) {
        for (const std::string line : {"one line", "another"}) {
            const Field f{n, position, line, {}};
            const std::string bytes = Encode(layout, f);
            bool added = false;
            const std::uint64_t h = table.Hash(line);
            const char* at = table.Combine(0, h, Record(bytes.data(), layout), added);
            auto [it, fresh] = model.try_emplace(line, Field{0, position, {}, {}});
            EXPECT_EQ(added, fresh);
            it->second.count += n;
            EXPECT_EQ(Record(at, layout).Count(), it->second.count);
            EXPECT_EQ(Record(at, layout).Line(), line);
            position += 10;
        }
    }
    ExpectCounts(table, model);
}

TEST(Records, WidenedPositionsKeepEveryRecord) {
    // Positions in 1 byte, then 2, then 3, the table rewritten between, with
    // counts that moved before and after.
    for (const RecordLayout first :
         {RecordLayout{true, true, false, false, 1}, RecordLayout{false, true, true, false, 1}}) {
        LineTable table(2, first);
        RecordLayout layout = first;
        std::map<std::string, Field> model;
        std::mt19937 random(9);
        std::uint64_t position = 0;
        while (position < (std::uint64_t{1} << 20)) {
            const std::string line =
                random() % 8 == 0 ? std::string("hot") : std::to_string(random() % 5000 + 7);
            if (position > layout.MostPosition()) {
                RecordLayout wider = layout;
                ++wider.positionBytes;
                for (std::size_t p = 0; p < table.Partitions(); ++p) {
                    table.Widen(p, wider);
                }
                table.SetLayout(wider);
                layout = wider;
            }
            const std::uint64_t h = table.Hash(line);
            const std::string written = "W" + line;
            const bool added = table.Insert(table.PartitionOf(h), h, line, position,
                                            layout.written ? written : std::string_view());
            auto [it, fresh] = model.try_emplace(line, Field{0, position, {}, {}});
            EXPECT_EQ(added, fresh);
            it->second.count += first.counts ? 1 : 0;
            position += 1 + random() % 300;
        }
        EXPECT_EQ(layout.positionBytes, 3);
        if (!first.counts) {
            for (auto& [line, f] : model) {
                f.count = 1;
            }
        }
        ExpectCounts(table, model);
        for (std::size_t p = 0; p < table.Partitions(); ++p) {
            table.ForEachRecord(p, [&](const Record& r) {
                if (layout.written) {
                    std::string expected(1, 'W');
                    expected.append(r.Line());
                    EXPECT_EQ(r.Written(), expected);
                }
            });
        }
    }
}

TEST(Records, WideCountsHoldMarksInPlace) {
    const RecordLayout marks{true, false, false, true};
    LineTable table(1, marks);
    constexpr std::uint64_t kMark = std::uint64_t{1} << 63;
    for (const std::string& line : {std::string("a"), std::string("b"), std::string(200, 'c')}) {
        const std::uint64_t h = table.Hash(line);
        bool added = false;
        char* at = table.FindOrAdd(table.PartitionOf(h), h, line, 1, added);
        EXPECT_TRUE(added);
        LineTable::SetCount(at, LineTable::CountAt(at) + 1);
        LineTable::SetCount(at, LineTable::CountAt(at) | kMark);
        const char* found = table.Find(table.PartitionOf(h), h, line);
        EXPECT_EQ(found, at);
        EXPECT_EQ(LineTable::CountAt(found), kMark | 2);
        EXPECT_EQ(Record(found, marks).Line(), line);
    }
}

}  // namespace
