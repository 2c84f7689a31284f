// The command line's engine, one class over several files, each a stage of
// the flow: engine_table.cpp reads, cuts and enters the lines (and decides
// when the table spills), engine_write.cpp orders the table and writes it,
// engine_spill.cpp spills it and merges the runs, engine_lists.cpp reads the
// lists of --exclude and --intersect, engine_duplicates.cpp writes -D's
// removed occurrences, engine_stream.cpp writes -k's lines as they come.
// Private to src/stream_dedupe: the rest of the program sees
// stream_dedupe.h.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "line_filters/line_filters.h"
#include "stream_dedupe/block_reader.h"
#include "stream_dedupe/line_table.h"
#include "stream_dedupe/output_order.h"
#include "stream_dedupe/queued_output.h"
#include "stream_dedupe/spill_runs.h"
#include "stream_dedupe/stream_dedupe.h"
#include "stream_dedupe/streamed_output.h"
#include "stream_dedupe/worker_pool.h"

namespace brisk::stream::detail {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The largest block, and the smallest: blocks of 256 KiB keep every worker
// busy and a block with its cut lines' scratch (20 bytes a line) in a core's
// cache; larger blocks are no faster, and every worker holds two of them
// with their scratch (1 MiB blocks doubled the peak of a list with few
// distinct lines on 15 threads). Blocks of 64 KiB and more keep the reads
// few (one per block, on a pipe too).
constexpr std::size_t kLargestBlock = std::size_t{256} << 10;
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
// A block is this share of the limit, and all the blocks in circulation at
// most this share.
constexpr std::uint64_t kBlockBytesShare = 64;
constexpr std::uint64_t kBlocksShare = 8;
// A batch is two blocks a worker, or, once the table is larger, this share
// of the table's bytes (GrowBatches). A partition's entries of a batch are
// entered in a row, and with a table far larger than the caches, more
// entries a visit made each of them cheaper (one thread: 84 ns a line at 82
// entries a visit, 70 ns at 1,200), as measured, not as explained: neither
// a longer prefetch pipeline across the blocks nor huge pages under the
// records (tried before the records were prefetched) or under the blocks
// did the same. With the billion-line list (a 350 MB table) the run took
// 10.5 to 10.9 s instead of 13.4 to 14.0 s on 15 threads, for 38 MB more;
// the 100M-line list 1.86 s instead of 2.05 s. A 12th is faster still,
// 0.91 times the time with the records prefetched, but holds 95 MiB more
// (a 48th: 1.09 times, 34 MiB less). Tables below some 90 MB keep the
// batches of two blocks a worker.
constexpr std::uint64_t kBatchTableShare = 24;
// From this size of the table on, the batches are pipelined: the next one
// is cut in the phase that enters the one before, which hides the cut's
// and the phase's waits (the billion-line list: 0.87 / 0.90 × the time
// without, alphabetised / in order, for 31 / 39 MB more: a third batch of
// blocks and a second set of cuts). Below it, a third batch weighs more
// than it saves: on wl10m (a 90 MB table) it took 7 MB more for no time.
constexpr std::uint64_t kPipelineFrom = std::uint64_t{128} << 20;
// The longest line: the limit (a longer line cannot be held, and stops
// the run as soon as it passes it; one up to the limit is held in its block
// and once more in the table, for a moment twice the limit), and no more
// than a block's 32-bit offsets reach.
constexpr std::uint64_t kLineShare = 1;
constexpr std::uint64_t kLongestLine = (std::uint64_t{1} << 32) - 16;
// What a sort needs per distinct line, in every order: SortRecords its item
// and a share of the buckets' counts (BucketBits: a byte a line at most).
constexpr std::uint64_t kSortBytesPerLine = sizeof(Item) + 1;
// The spill's write and read buffers: a 64th of the limit shared by the
// workers, within [4 KiB, 64 KiB]. The output writer's own buffer (1 MiB,
// word_output) is not counted: the smallest limit would be all of it.
constexpr std::size_t kRunBufferBytes = std::size_t{64} << 10;
constexpr std::size_t kSmallestRunBuffer = std::size_t{4} << 10;
constexpr std::uint64_t kRunBuffersShare = 64;
// What combining a spilled partition may cost per record read back, beyond
// its bytes: its slot at the lowest load (15 B), and while the slots grow
// the old ones too (25 B in all); or, once the slots are given back, its
// sort item (17 B, in every order).
constexpr std::uint64_t kCombineBytesPerLine = 40;
// With counts, what the records moved to wider counts leave behind: a
// line's records read back are k >= 2 when its count moves, each at least
// as wide as 1 byte of count, and it moves at most min(k - 1, 3) times,
// each time at most 7 bytes wider: 21/4 bytes a record read back at most.
constexpr std::uint64_t kMovedCountBytesPerLine = 6;
// A partition spills as runs of 2^kSpillBits parts by the next bits of the
// hash, so that each part is combined at the end in a table small enough for
// a core's cache. The partition is copied into the runs through a buffer of
// at most this share of the limit, shared by the workers.
constexpr unsigned kSpillBits = 2;
constexpr std::uint64_t kSpillCopyShare = 16;
// A spill frees this share of the limit beyond what the batch needs, so that
// the next batches need no spill of their own.
constexpr std::uint64_t kSpillSlackShare = 4;
// What the process holds beyond what the run counts (its code, the threads'
// stacks, the output's buffer, the heaps' free lists): left out of the
// limit, up to an eighth of it.
constexpr std::uint64_t kUncountedBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kUncountedShare = 8;
// The output formatted by the final merge: ranges of about this share of
// the end's budget per worker, one range per worker at a time.
constexpr std::uint64_t kRangeShare = 4;
// Output lines are formatted in chunks of this many, one per worker at a time,
// fewer when their records are long: a chunk's lines hold about
// kFormatBytes on average, so that the workers' buffers stay small.
constexpr std::size_t kFormatChunk = 16384;
constexpr std::size_t kFormatBytes = std::size_t{64} << 10;
// The sort for the output in memory holds the items of this share of the
// lines at a time (SortRecordsInGroups): with the slots given back, the
// table's own peak stays the run's.
constexpr std::uint64_t kSortGroupShare = 2;
// The table's slots grow by half, each partition's old ones freed into the
// heap of the worker that grew them, where other partitions' arenas and
// slots take only some of them back: some 10 MB of a 100 MB table lay free
// at its end, in the process's resident memory though not counted. Each
// time the table has grown by this share, those pages go back to the
// system (ReturnFreePages): from 16 MiB on, some 35 times on the way to a
// table of a GiB. But only while the run holds half its limit or more
// (kTrimFromLimitShare): below it those pages cannot take the process past
// the limit, and each walk of the heaps stops every worker (10 walks, 9 ms
// of wl10m's 140 ms in input order, and 17 walks, 30 ms, on wl100m; the
// peaks without them 2 MB higher on wl10m, 5 to 8 MB on wl100m).
constexpr std::uint64_t kTrimGrowthShare = 8;
constexpr std::uint64_t kTrimFrom = std::uint64_t{16} << 20;
constexpr std::uint64_t kTrimFromLimitShare = 2;
// Records whose bytes are asked for ahead of their use.
constexpr std::size_t kPrefetchAhead = 16;
// Entering a line: its slot is asked for this many lines ahead of its probe,
// the record the slot names and the line's bytes this many. On 15 threads
// 32/16 and 64/32 were no faster; nor was asking for the record of the
// line's tag further along the slot's cache line, rather than the home's.
constexpr std::size_t kSlotsAhead = 16;
constexpr std::size_t kRecordsAhead = 8;
// With its home slot, the slot this many on (the cache line after the
// home's, when the home lies near its end) is asked for: a
// line new to the table probes on to the first empty slot (the slots are 53
// to 80 % full), past the home's cache line when the home lies near its end,
// and perf put a quarter of the probe's samples on that load. 0.94 to 0.985
// times the time at -j 1 on the 10M lists, 0.96 to 0.99 on wl100m; no
// change on wl10m at 15 threads.
constexpr std::uint64_t kSlotsReach = 7;

// The cut lines of one block, and their entries partition by partition:
// the table's workers read a partition's entries in a row, never the block's
// lines in line order. `starts`, `lengths` and `tops` are the lines' cuts
// and hashes in line order, from the cut's first pass to its second (their
// first `lines`: without line rules they are kept as large as the block
// with the most lines, and their size says nothing);
// where a later stage needs a line by its index (-D, the line rules),
// `lineOf` names each entry's line. Under line rules the lines are
// rewritten into `text`: starts and lengths are then those of the keys there,
// `offsets` the lines' places in the block, and a written form that differs
// from its key is in `text` too.
struct CutBlock {
    static constexpr std::uint32_t kSameAsKey = UINT32_MAX;

    // 12 bytes a line, where a word of a list takes about as many: the
    // hash's top 32 bits are all the table reads of it (the partition's
    // bits and the tag's, kMostPartitionBits + 24).
    struct Entry {
        std::uint32_t top;
        std::uint32_t start;
        std::uint32_t length;

        std::uint64_t Hash() const noexcept { return std::uint64_t{top} << 32; }
    };
    static std::uint32_t TopOf(std::uint64_t hash) noexcept {
        return static_cast<std::uint32_t>(hash >> 32);
    }
    // Appends to a scratch vector, growing it by an eighth rather than
    // doubling it: the vectors are kept from block to block, at the size of
    // the block with the most lines.
    template <class T>
    static void Keep(std::vector<T>& v, T value) {
        if (v.size() == v.capacity()) {
            v.reserve(v.size() + v.size() / 8 + 1024);
        }
        v.push_back(value);
    }

    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> lengths;
    // Line order: TopOf each line's hash; once streamed, the new lines.
    std::vector<std::uint32_t> tops;
    std::vector<Entry> entries;              // partition by partition
    std::vector<std::uint32_t> lineOf;       // -D, line rules: the line of each entry
    std::vector<std::uint32_t> bounds;       // partition p: entries[bounds[p], bounds[p + 1])
    std::vector<std::uint64_t> recordBytes;  // partition p: its entries' records less headers
    std::vector<std::uint8_t> copies;        // with -D: 1 for a removed occurrence of a kept line
    // Streamed output (Engine::WriteStreamed): the entry of each line, line order,
    // and 1 for each entry whose line is written (new and kept).
    std::vector<std::uint32_t> entryOf;
    std::vector<std::uint8_t> fresh;
    std::uint64_t lines = 0;
    // Line rules only.
    std::string text;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> writtenStarts;  // kSameAsKey: the key is written
    std::vector<std::uint32_t> writtenLengths;
    std::string changed;  // scratch: the line rewritten, decoded, folded
    std::string decoded;
    std::string folded;
    std::uint64_t dropped = 0;

    std::uint64_t HeldBytes() const noexcept {
        return starts.capacity() * 4 + lengths.capacity() * 4 + tops.capacity() * 4 +
               entries.capacity() * sizeof(Entry) + lineOf.capacity() * 4 + bounds.capacity() * 4 +
               recordBytes.capacity() * 8 + copies.capacity() + entryOf.capacity() * 4 +
               fresh.capacity() + text.capacity() + offsets.capacity() * 4 +
               writtenStarts.capacity() * 4 + writtenLengths.capacity() * 4 + changed.capacity() +
               decoded.capacity() + folded.capacity();
    }
};

// The ranks of -i's alphabetised order: keys hold no ASCII capital (folding
// lowers them), and the small letters take the capitals' ranks, so that ASCII
// lines sort as sort -f sorts them (which compares them in capitals: '_'
// after 'a').
inline RankTable CaseFoldedRanks(const RankTable& ranks) {
    RankTable r = ranks;
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        std::swap(r[c], r[c - 'a' + 'A']);
    }
    return r;
}

inline LineEnd LineEndOf(Terminator t) {
    return t == Terminator::CrLf ? LineEnd::CrLf : LineEnd::Lf;
}

class Engine {
  public:
    Engine(const RunSettings& s, LineWriter& out, const std::function<void(LineEnd)>& lineEndKnown,
           ProgressState* progress)
        : s_(s),
          out_(out),
          lineEndKnown_(lineEndKnown),
          progress_(progress),
          limit_(std::max<std::uint64_t>(s.memoryLimit, 1)),
          workers_(std::max(1U, s.threads)),
          layout_{s.countPrefix || s.order == OutputOrder::ByCount ||
                      s.rules.keep != LineRules::Keep::All,
                  // Keyed lines keep their first position, so that spilled
                  // runs agree on the first spelling met; -D needs positions
                  // to put the removed occurrences in order after a spill.
                  s.order != OutputOrder::Codes || s.rules.Keyed() || s.duplicates != nullptr,
                  s.rules.Keyed(), false,
                  // Streamed lines need no position until the table spills
                  // (StopStreaming).
                  Streamable(s)          ? std::uint8_t{0}
                  : s.positionBytes != 0 ? std::clamp<std::uint8_t>(s.positionBytes, 1, 8)
                                         : static_cast<std::uint8_t>(kFirstPositionBytes)},
          table_(PartitionBits(limit_), layout_, s.hash),
          rank_(s.rules.foldCase ? CaseFoldedRanks(s.ranks != nullptr ? *s.ranks : kByteRanks)
                                 : (s.ranks != nullptr ? *s.ranks : kByteRanks)),
          file_(s.tempFolder) {
        // Blocks of limit / 64, within [64 KiB, 256 KiB] and no longer than the
        // longest line; as many as an eighth of the limit holds, two per
        // worker at most: one batch is cut while the next is read.
        const std::uint64_t longest = std::min(limit_ / kLineShare, kLongestLine);
        blockBytes_ = s.blockBytes != 0
                          ? s.blockBytes
                          : static_cast<std::size_t>(std::min<std::uint64_t>(
                                std::clamp<std::uint64_t>(limit_ / kBlockBytesShare, kSmallestBlock,
                                                          kLargestBlock),
                                std::max<std::uint64_t>(longest, 64)));
        const std::uint64_t most = 2 * std::uint64_t{workers_.Count()} + 2;
        const std::uint64_t blocks =
            std::clamp<std::uint64_t>(limit_ / kBlocksShare / blockBytes_, 2, most);
        batchMost_ = static_cast<std::size_t>(std::max<std::uint64_t>(1, (blocks - 2) / 2));
        settings_.blockBytes = blockBytes_;
        settings_.blocks = static_cast<std::size_t>(blocks);
        settings_.maxLine = longest;
        settings_.eol = s.eol;
        cuts_.resize(batchMost_);
        if (s.pipelineFrom != 0) {
            pipelineFrom_ = s.pipelineFrom;
        }
        runBuffer_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            limit_ / kRunBuffersShare / workers_.Count(), kSmallestRunBuffer, kRunBufferBytes));
    }

    RunFigures Run(std::size_t inputs, const BlockReader::Opener& open);

  private:
    // The marks of a line in the lists' table: the intersect lists that
    // hold it, counted in their order, and kExcluded.
    static constexpr std::uint64_t kExcluded = std::uint64_t{1} << 63;
    static constexpr RecordLayout kMarksLayout{true, false, false, true};
    // Removed occurrences kept for later: their positions and lines.
    static constexpr RecordLayout kCopyLayout{false, true};

    void ReadLists();
    bool Kept(std::size_t partition, std::uint64_t h, std::string_view line) const {
        if (!lists_) {
            return true;
        }
        const char* at = lists_->Find(partition, h, line);
        return (at == nullptr ? 0 : LineTable::CountAt(at)) == s_.intersectLists;
    }
    bool Kept(std::string_view line) const {
        if (!lists_) {
            return true;
        }
        const std::uint64_t h = lists_->Hash(line);
        return Kept(lists_->PartitionOf(h), h, line);
    }
    void WriteCopies(const std::vector<Block*>& batch);
    // Removed occurrences that the table did not see as such (their line had
    // spilled): kept aside by each worker, in pieces sorted by position.
    struct MissedCopies {
        std::vector<char> bytes;
        std::vector<std::size_t> starts;
    };
    void AddMissedCopy(MissedCopies& m, std::uint64_t position, std::string_view line);
    void WriteMissedPiece(MissedCopies& m);
    void FinishDuplicates();

    // The most partitions: with a tag of 24 bits, all of a hash that
    // entering a line reads lies in its top 32 (CutBlock::Entry).
    static constexpr unsigned kMostPartitionBits = 8;
    static unsigned PartitionBits(std::uint64_t limit) {
        // 256 partitions from 64 MiB up; fewer below, whose first chunks
        // and slots would take too much of a small limit.
        const std::uint64_t quarterMiBs = std::max<std::uint64_t>(limit >> 18, 1);
        return std::clamp(static_cast<unsigned>(std::bit_width(quarterMiBs) - 1), 2U,
                          kMostPartitionBits);
    }

    // `lengths`: lines outside the length rules are dropped (not for the
    // lists, whose lines are keys to match, not lines to keep).
    void Cut(const Block& b, CutBlock& c, bool lengths = true) const;
    // Cut, each line through the line rules into c.text.
    void CutWithRules(const Block& b, CutBlock& c, bool lengths) const;
    void Enter(const std::vector<Block*>& batch, std::size_t partition);
    // Whether the output can be written as the input is read: in input order
    // the first occurrences, each written as it is, with nothing that waits
    // for a line's last occurrence (counts, -u, -d) or rewrites it.
    static bool Streamable(const RunSettings& s) noexcept {
        return s.order == OutputOrder::Input && !s.countPrefix &&
               s.rules.keep == LineRules::Keep::All && !s.rules.Rewrites() &&
               s.duplicates == nullptr;
    }
    // Hands the entered batch's new lines (`added`, of which those kept are
    // written) to the streamed output, in order, and its blocks with them:
    // false when there is none, and the blocks stay the caller's. While the
    // table has never spilled, a line new to it is a first occurrence.
    bool WriteStreamed(const std::vector<Block*>& batch, std::uint64_t added);
    // The stream ends at the table's first spill: the lines first met before
    // `streamedEnd_` are written, the others are written at the end. The
    // records streamed have no position: from here on they are given
    // stand-ins, all distinct and below streamedEnd_ (a distinct line
    // takes a byte of the input at least), the records of partition p
    // streamedBase_[p] up in the order of its slots, when they are spilled
    // or widened, so that every later occurrence of theirs loses to them.
    void StopStreaming();
    // Puts more blocks in circulation, for larger batches, as the table
    // grows (kBatchTableShare), within the limit's share for blocks.
    void GrowBatches(BlockReader& reader);
    // The most the table may grow by entering the cut batch.
    std::uint64_t WorstGrowth(const std::vector<Block*>& batch);
    // What the run holds with `more` bytes added, a spill's copy buffers
    // included: what must stay within the limit.
    std::uint64_t NeededWith(std::uint64_t more) const;
    std::uint64_t FixedBytes() const;
    std::uint64_t UncountedBytes() const noexcept {
        return std::min(kUncountedBytes, limit_ / kUncountedShare);
    }
    // What the table's sort for the output will need per distinct line.
    std::uint64_t SortBytesPerLine() const noexcept { return kSortBytesPerLine; }
    void NoteHeld(std::uint64_t extra);
    // Returns the heaps' free pages once the table has grown by a
    // kTrimGrowthShare since they were last returned, if the run holds a
    // kTrimFromLimitShare of its limit.
    void ReturnFreePagesAsTableGrows();
    void SetLineEnd(LineEnd e);

    // The table's lines as items in `order`, sorted.
    std::vector<Item> SortedItems(ItemOrder order);
    // The table's lines sorted in `order` by SortRecordsInGroups, in groups of
    // at most groupMost items (a larger bucket alone).
    template <class Room, class Emit>
    void SortInGroups(ItemOrder order, std::size_t groupMost, const Room& room, const Emit& emit);
    // Writes the records of sorted items, formatted side by side.
    void WriteItems(const std::vector<Item>& items) { WriteItems(items.data(), items.size()); }
    // With a queue, the formatted chunks go to it in order instead of to
    // the output.
    void WriteItems(const Item* items, std::size_t n, QueuedOutput* queue = nullptr);
    // The bits of the sort keys of `order` (not by count): prefixes spread
    // over all 64 bits, positions up to the end of the input.
    unsigned KeyBits(ItemOrder order) const noexcept {
        return order == ItemOrder::Lines ? 64U : static_cast<unsigned>(std::bit_width(inputEnd_));
    }
    ItemOrder OutputItemOrder() const noexcept {
        return s_.order == OutputOrder::Codes   ? ItemOrder::Lines
               : s_.order == OutputOrder::Input ? ItemOrder::Positions
                                                : ItemOrder::Counts;
    }

    // Spilled records of some hash bits: a partition of the table, or part
    // of one that was too large to combine in memory, split by the next bits.
    // A run of a spill: one stretch of the file.
    struct SpillPiece {
        std::uint64_t offset;
        std::uint64_t bytes;
        std::uint64_t records;
        std::uint8_t positionBytes;  // of the table's layout when it spilled
    };
    struct SpillUnit {
        std::vector<SpillPiece> pieces;  // as spilled, in the order they were
        std::vector<SpillRun> runs;      // or, once split, the part's run
        std::uint64_t bytes = 0;
        std::uint64_t records = 0;
        unsigned bits = 0;  // the hash's top bits that all its lines share
    };
    // Partitions of the table to the end of the file, side by side, each
    // left empty: the largest (with what the batch may add to them, growth_)
    // until at least `excess` bytes and a share of the limit more are freed,
    // or all of them.
    void Spill(std::uint64_t excess = UINT64_MAX);
    // One partition's records as runs of its parts by the next kSpillBits
    // bits of the hash; the partition is left empty. Returns the runs made.
    std::uint64_t SpillPartition(std::size_t partition, std::uint64_t copyMost);
    // Rewrites the table with positions wide enough for `end`, the end of
    // the batch to enter (or spills it all when that would pass the limit).
    void WidenPositions(std::uint64_t end);
    // The most a worker copies a spilled partition through at a time.
    std::uint64_t SpillCopyBytes() const noexcept;
    // The bytes combining a unit may hold at most.
    std::uint64_t CombineBytes(const SpillUnit& u) const noexcept;
    // What the end may hold for the combined lines of a group of units.
    std::uint64_t EndBudget() const;
    // Appends `u` to `units`, split until each part may be combined within
    // the budget (or its hash has no bit left).
    void AddUnit(SpillUnit u, std::vector<SpillUnit>& units, std::uint64_t budget);
    // Calls f(run, layout) for each run of a unit, in the order they were
    // spilled, with the layout of its records.
    template <class F>
    void ForEachRun(const SpillUnit& u, F&& f) const {
        for (const SpillPiece& p : u.pieces) {
            SpillRun run;
            run.extents.push_back({p.offset, p.bytes});
            run.bytes = p.bytes;
            run.records = p.records;
            RecordLayout layout = layout_;
            layout.positionBytes = p.positionBytes;
            f(run, layout);
        }
        for (const SpillRun& run : u.runs) {
            f(run, layout_);
        }
    }
    // Combines a unit's runs into an empty partition of the table; with -D,
    // the removed occurrences found go to `missed`.
    void CombineUnit(const SpillUnit& u, std::size_t partition, MissedCopies* missed);
    // Sorted items written as a run (with samples), in slices side by side.
    SpillRun WriteSortedRun(const std::vector<Item>& items);
    // Merges sorted runs into the output: the order cut into ranges at the
    // runs' samples, each range merged by a worker, the ranges written in
    // order.
    void MergeSortedRuns(std::vector<SpillRun>& runs, ItemOrder order, std::uint64_t budget);
    // Appends what the record becomes in the output, line end included;
    // false when it is left out (lists, -d, -u). Any thread.
    bool FormatRecord(const Record& r, std::string& out) const;
    void WriteRecord(const Record& r);
    void WriteInMemory();
    void WriteFromRuns();
    // Merges runs whose records are in `order` into emit(record).
    template <class Emit>
    void Merge(const std::vector<SpillRun>& runs, ItemOrder order, Emit&& emit,
               const RecordLayout* layout = nullptr);
    // Merges runs in `order` until at most `fanIn` are left; the merged runs
    // keep samples.
    void Narrow(std::vector<SpillRun>& runs, ItemOrder order, std::size_t fanIn,
                const RecordLayout* layout = nullptr);
    std::size_t FanIn() const {
        return static_cast<std::size_t>(std::max<std::uint64_t>(2, limit_ / 2 / runBuffer_));
    }

    const RunSettings& s_;
    LineWriter& out_;
    const std::function<void(LineEnd)>& lineEndKnown_;
    ProgressState* progress_;
    std::uint64_t limit_;
    WorkerPool workers_;
    RecordLayout layout_;
    LineTable table_;
    RankTable rank_;
    SpillFile file_;
    std::size_t runBuffer_ = kRunBufferBytes;
    std::vector<SpillUnit> spilled_;  // by partition
    std::uint64_t spilledRuns_ = 0;
    // What the engine keeps of a spilled run until it is read: its piece,
    // twice for the vector's growth.
    static constexpr std::uint64_t kRunPlaceBytes = 2 * sizeof(SpillPiece);
    std::uint64_t spills_ = 0;
    // The table's bytes when the free pages were last returned.
    std::uint64_t trimmedAt_ = kTrimFrom;
    std::size_t batchMost_ = 1;
    std::size_t blockBytes_ = kLargestBlock;
    BlockReader::Settings settings_;
    std::vector<CutBlock> cuts_;
    // Once the batches have grown (pipelined_), the next batch is cut into
    // these while the batch before is entered, in one phase.
    std::vector<CutBlock> nextCuts_;
    bool pipelined_ = false;
    std::uint64_t pipelineFrom_ = kPipelineFrom;
    std::vector<std::uint64_t> growth_;  // WorstGrowth's, by partition
    const BlockReader* reader_ = nullptr;
    bool lineEndSet_ = false;
    bool streaming_ = false;
    StreamedOutput* streamed_ = nullptr;  // while the run reads, when it streams
    std::uint64_t streamedEnd_ = 0;       // positions below it were written as streamed
    std::vector<std::uint64_t> streamedBase_;
    std::uint64_t inputEnd_ = 0;  // past the last position read
    RunFigures f_;
    std::string scratch_;
    std::optional<LineTable> lists_;
    std::optional<RunWriter> copies_;   // removed occurrences once the table has spilled
    std::vector<MissedCopies> missed_;  // by worker
    std::mutex missedMutex_;            // for missedPieces_
    std::vector<SpillRun> missedPieces_;
};

}  // namespace brisk::stream::detail
