#include "stream_dedupe/stream_dedupe.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "line_filters/line_filters.h"
#include "stream_dedupe/output_order.h"
#include "stream_dedupe/spill_runs.h"
#include "stream_dedupe/worker_pool.h"

namespace brisk::stream {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The largest block, and the smallest: blocks of a few hundred KiB keep
// every worker busy and the cut lines' scratch in the caches' reach.
// Blocks of 64 KiB and more keep the reads few (one per block, on a pipe
// too).
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
// A block is this share of the limit, and all the blocks in circulation at
// most this share.
constexpr std::uint64_t kBlockBytesShare = 64;
constexpr std::uint64_t kBlocksShare = 8;
// The longest line: the limit (a longer line cannot be held, and stops
// the run as soon as it passes it; one up to the limit is held in its block
// and once more in the table, for a moment twice the limit), and no more
// than a block's 32-bit offsets reach.
constexpr std::uint64_t kLineShare = 1;
constexpr std::uint64_t kLongestLine = (std::uint64_t{1} << 32) - 16;
// What a sort needs per distinct line: its item and the merge's scratch.
constexpr std::uint64_t kSortBytesPerLine = 2 * sizeof(Item);
// What a new distinct line may cost the table at most beyond its record:
// its slot at the lowest load (0.35, just after a doubling).
constexpr std::uint64_t kSlotBytesPerLine = 24;
// The spill's write and read buffers. The output writer's own buffer
// (1 MiB, word_output) is not counted: the smallest limit would be all of it.
constexpr std::size_t kRunBufferBytes = std::size_t{64} << 10;
// Output lines are formatted in chunks of this many, one per worker at a time.
constexpr std::size_t kFormatChunk = 16384;
// Lines whose slots are asked for ahead of their probe.
constexpr std::size_t kPrefetchAhead = 16;

// The cut lines of one block, in line order, and their order by partition.
// Under line rules the lines are rewritten into `text`: starts and lengths
// are then those of the keys there, `offsets` the lines' places in the
// block, and a written form that differs from its key is in `text` too.
struct CutBlock {
    static constexpr std::uint32_t kSameAsKey = UINT32_MAX;

    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> byPartition;  // line indices, partition by partition
    std::vector<std::uint32_t> bounds;       // partition p: byPartition[bounds[p], bounds[p + 1])
    std::vector<std::uint8_t> copies;        // with -D: 1 for a removed occurrence of a kept line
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
        return starts.capacity() * 4 + lengths.capacity() * 4 + hashes.capacity() * 8 +
               byPartition.capacity() * 4 + bounds.capacity() * 4 + copies.capacity() +
               text.capacity() + offsets.capacity() * 4 + writtenStarts.capacity() * 4 +
               writtenLengths.capacity() * 4 + changed.capacity() + decoded.capacity() +
               folded.capacity();
    }
};

// The ranks of -i's alphabetised order: keys hold no ASCII capital (folding
// lowers them), and the small letters take the capitals' ranks, so that ASCII
// lines sort as sort -f sorts them (which compares them in capitals: '_'
// after 'a').
RankTable CaseFoldedRanks(const RankTable& ranks) {
    RankTable r = ranks;
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        std::swap(r[c], r[c - 'a' + 'A']);
    }
    return r;
}

LineEnd LineEndOf(Terminator t) {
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
                  s.rules.Keyed()},
          table_(PartitionBits(limit_), layout_, s.hash),
          rank_(s.rules.foldCase ? CaseFoldedRanks(s.ranks != nullptr ? *s.ranks : kByteRanks)
                                 : (s.ranks != nullptr ? *s.ranks : kByteRanks)),
          file_(s.tempFolder) {
        // Blocks of limit / 64, within [64 KiB, 1 MiB] and no longer than the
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
    }

    RunFigures Run(std::size_t inputs, const BlockReader::Opener& open);

  private:
    // The marks of a line in the lists' table: the intersect lists that
    // hold it, counted in their order, and kExcluded.
    static constexpr std::uint64_t kExcluded = std::uint64_t{1} << 63;
    static constexpr RecordLayout kMarksLayout{true, false};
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
        const std::uint64_t h = table_.Hash(line);
        return Kept(table_.PartitionOf(h), h, line);
    }
    void WriteCopies(const std::vector<Block*>& batch);
    // A removed occurrence that the table did not see as one (its line had
    // spilled): kept aside, in pieces sorted by position.
    void AddMissedCopy(std::uint64_t position, std::string_view line);
    void WriteMissedPiece();
    void FinishDuplicates();

    static unsigned PartitionBits(std::uint64_t limit) {
        // 256 partitions from 64 MiB up; fewer below, whose first chunks
        // and slots would take too much of a small limit.
        const std::uint64_t quarterMiBs = std::max<std::uint64_t>(limit >> 18, 1);
        return std::clamp(static_cast<unsigned>(std::bit_width(quarterMiBs) - 1), 2U, 8U);
    }

    // `lengths`: lines outside the length rules are dropped (not for the
    // lists, whose lines are keys to match, not lines to keep).
    void Cut(const Block& b, CutBlock& c, bool lengths = true) const;
    // Cut, each line through the line rules into c.text.
    void CutWithRules(const Block& b, CutBlock& c, bool lengths) const;
    void Enter(const std::vector<Block*>& batch, std::size_t partition);
    // The most the table may grow by entering the cut batch.
    std::uint64_t WorstGrowth(const std::vector<Block*>& batch) const;
    std::uint64_t FixedBytes() const;
    void NoteHeld(std::uint64_t extra);
    void SetLineEnd(LineEnd e);

    // The table's lines as items in `order`, sorted.
    std::vector<Item> SortedItems(ItemOrder order);
    void Spill();
    // Appends what the record becomes in the output, line end included;
    // false when it is left out (lists, -d, -u). Any thread.
    bool FormatRecord(const Record& r, std::string& out) const;
    void WriteRecord(const Record& r);
    void WriteInMemory();
    void WriteFromRuns();
    // Merges runs whose records are in `order` into emit(record); with
    // `combine`, records of one line are made one (lowest position, counts
    // added).
    template <class Emit>
    void Merge(const std::vector<SpillRun>& runs, ItemOrder order, bool combine, Emit&& emit,
               const RecordLayout* layout = nullptr);
    // Merges runs in `order` until at most the fan-in are left.
    void Narrow(std::vector<SpillRun>& runs, ItemOrder order, bool combine,
                const RecordLayout* layout = nullptr);
    std::size_t FanIn() const {
        return static_cast<std::size_t>(std::max<std::uint64_t>(2, limit_ / 2 / kRunBufferBytes));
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
    std::vector<SpillRun> runs_;
    std::size_t batchMost_ = 1;
    std::size_t blockBytes_ = kLargestBlock;
    BlockReader::Settings settings_;
    std::vector<CutBlock> cuts_;
    const BlockReader* reader_ = nullptr;
    bool lineEndSet_ = false;
    RunFigures f_;
    std::string scratch_;
    std::optional<LineTable> lists_;
    std::optional<RunWriter> copies_;  // removed occurrences once the table has spilled
    std::vector<char> missedBytes_;
    std::vector<std::size_t> missedStarts_;
    std::vector<SpillRun> missedPieces_;
};

void Engine::SetLineEnd(LineEnd e) {
    if (!lineEndSet_) {
        lineEndSet_ = true;
        if (lineEndKnown_) {
            lineEndKnown_(e);
        }
    }
}

void Engine::CutWithRules(const Block& b, CutBlock& c, bool lengths) const {
    namespace lf = line_filters;
    const LineRules& r = s_.rules;
    c.text.clear();
    c.offsets.clear();
    c.writtenStarts.clear();
    c.writtenLengths.clear();
    c.dropped = 0;
    const auto place = [&c](std::string_view bytes) {
        if (c.text.size() + bytes.size() > UINT32_MAX) {
            throw std::length_error("a block's lines, rewritten, pass 4 GiB");
        }
        const auto at = static_cast<std::uint32_t>(c.text.size());
        c.text.append(bytes);
        return at;
    };
    const char* data = b.data();
    ForEachLine(data, b.size, b.terminator, b.lastOfInput, [&](std::size_t at, std::size_t n) {
        std::string_view written(data + at, n);
        if (r.change != LineRules::Change::None) {
            c.changed.clear();
            if (r.change == LineRules::Change::Lower) {
                lf::AppendLower(written, c.changed);
            } else {
                lf::AppendUpper(written, c.changed);
            }
            written = c.changed;
        }
        if (lengths) {
            const std::size_t length = lf::LengthOf(written, r.hex);
            if (length < r.minLength || length > r.maxLength) {
                ++c.dropped;
                return;
            }
        }
        std::string_view key = written;
        if (r.hex) {
            c.decoded.clear();
            if (lf::AppendHexDecoded(written, c.decoded)) {
                key = c.decoded;
            }
        }
        if (r.foldCase) {
            c.folded.clear();
            lf::AppendFolded(key, c.folded);
            key = c.folded;
        }
        c.offsets.push_back(static_cast<std::uint32_t>(at));
        c.starts.push_back(place(key));
        c.lengths.push_back(static_cast<std::uint32_t>(key.size()));
        if (r.Keyed()) {
            const bool same = key == written;
            c.writtenStarts.push_back(same ? CutBlock::kSameAsKey : place(written));
            c.writtenLengths.push_back(static_cast<std::uint32_t>(written.size()));
        }
    });
}

void Engine::Cut(const Block& b, CutBlock& c, bool lengths) const {
    c.starts.clear();
    c.lengths.clear();
    const bool rules = s_.rules.Rewrites();
    const char* data = rules ? nullptr : b.data();
    if (rules) {
        CutWithRules(b, c, lengths);
        data = c.text.data();
    } else {
        ForEachLine(data, b.size, b.terminator, b.lastOfInput, [&](std::size_t at, std::size_t n) {
            c.starts.push_back(static_cast<std::uint32_t>(at));
            c.lengths.push_back(static_cast<std::uint32_t>(n));
        });
    }
    const std::size_t lines = c.starts.size();
    c.lines = lines;
    c.hashes.resize(lines);
    const std::size_t parts = table_.Partitions();
    c.bounds.assign(parts + 1, 0);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::uint64_t h = table_.Hash({data + c.starts[i], c.lengths[i]});
        c.hashes[i] = h;
        ++c.bounds[table_.PartitionOf(h) + 1];
    }
    for (std::size_t p = 0; p < parts; ++p) {
        c.bounds[p + 1] += c.bounds[p];
    }
    c.byPartition.resize(lines);
    if (s_.duplicates != nullptr) {
        c.copies.assign(lines, 0);
    }
    std::vector<std::uint32_t> next(c.bounds.begin(), c.bounds.end() - 1);
    for (std::size_t i = 0; i < lines; ++i) {
        c.byPartition[next[table_.PartitionOf(c.hashes[i])]++] = static_cast<std::uint32_t>(i);
    }
}

void Engine::Enter(const std::vector<Block*>& batch, std::size_t p) {
    const bool rules = s_.rules.Rewrites();
    const bool keyed = s_.rules.Keyed();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        CutBlock& c = cuts_[k];  // copies: each partition marks its own lines
        const char* data = rules ? c.text.data() : batch[k]->data();
        const std::uint64_t base = batch[k]->base;
        const std::uint32_t lo = c.bounds[p];
        const std::uint32_t hi = c.bounds[p + 1];
        // Probes touch their slots at random: each slot is asked for a few
        // lines ahead, and the record it names half as many ahead, so that
        // the misses overlap.
        for (std::uint32_t j = lo; j < std::min<std::uint32_t>(hi, lo + kPrefetchAhead); ++j) {
            __builtin_prefetch(table_.HomeOf(p, c.hashes[c.byPartition[j]]));
        }
        for (std::uint32_t j = lo; j < hi; ++j) {
            if (j + kPrefetchAhead < hi) {
                __builtin_prefetch(table_.HomeOf(p, c.hashes[c.byPartition[j + kPrefetchAhead]]));
            }
            if (j + kPrefetchAhead / 2 < hi) {
                table_.PrefetchRecord(p, c.hashes[c.byPartition[j + kPrefetchAhead / 2]]);
            }
            const std::uint32_t i = c.byPartition[j];
            const std::string_view line(data + c.starts[i], c.lengths[i]);
            bool added = false;
            if (!rules) {
                added = table_.Insert(p, c.hashes[i], line, base + c.starts[i]);
            } else {
                std::string_view written;
                if (keyed && c.writtenStarts[i] != CutBlock::kSameAsKey) {
                    written = {data + c.writtenStarts[i], c.writtenLengths[i]};
                }
                added = table_.Insert(p, c.hashes[i], line, base + c.offsets[i], written);
            }
            if (!added && s_.duplicates != nullptr && Kept(p, c.hashes[i], line)) {
                // Another occurrence in this partition came before: in
                // position order, this one is a removed copy.
                c.copies[i] = 1;
            }
        }
    }
}

std::uint64_t Engine::WorstGrowth(const std::vector<Block*>& batch) const {
    // Each partition may open a chunk of its arena and double its slots
    // for a single line.
    std::uint64_t worst = table_.Partitions() *
                          (Arena::kFirstChunk + 2 * LineTable::kFirstSlots * sizeof(std::uint64_t));
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const std::uint64_t lines = cuts_[k].lines;
        // Records (an arena chunk may be a quarter larger), slots, sort items.
        // Rewritten lines are in the cut's text, their written forms too.
        const std::uint64_t bytes = s_.rules.Rewrites() ? cuts_[k].text.size() : batch[k]->size;
        worst += (bytes + lines * (layout_.Header() + 2)) * 5 / 4 +
                 lines * (kSlotBytesPerLine + kSortBytesPerLine);
    }
    return worst;
}

std::uint64_t Engine::FixedBytes() const {
    std::uint64_t held = reader_ != nullptr ? reader_->HeldBytes() : 0;
    for (const CutBlock& c : cuts_) {
        held += c.HeldBytes();
    }
    return held;
}

void Engine::NoteHeld(std::uint64_t extra) {
    const std::uint64_t table = table_.HeldBytes();
    f_.tablePeak = std::max(f_.tablePeak, table);
    f_.heldPeak = std::max(f_.heldPeak, FixedBytes() + table + extra);
}

RunFigures Engine::Run(std::size_t inputs, const BlockReader::Opener& open) {
    f_.threads = workers_.Count();
    f_.partitions = table_.Partitions();
    const std::optional<LineEnd> fixed = s_.eol == Eol::CrLf ? std::optional(LineEnd::CrLf)
                                         : s_.eol == Eol::Lf || s_.eol == Eol::Any
                                             ? std::optional(LineEnd::Lf)
                                         : s_.eol == Eol::Nul ? std::optional(LineEnd::Nul)
                                                              : std::nullopt;
    if (s_.intersectLists + s_.excludeLists > 0) {
        ReadLists();
    }
    {
        BlockReader reader(inputs, open, settings_);
        reader_ = &reader;
        std::vector<Block*> batch;
        for (;;) {
            batch.clear();
            const auto waitStart = Clock::now();
            if (!reader.NextBatch(batch, batchMost_)) {
                break;
            }
            const auto cutStart = Clock::now();
            f_.readSeconds += Seconds(waitStart, cutStart);
            SetLineEnd(fixed ? *fixed
                             : (batch.front()->input == 0 ? LineEndOf(batch.front()->terminator)
                                                          : LineEnd::Lf));
            workers_.ForEachIndex(batch.size(), [&](std::size_t k) { Cut(*batch[k], cuts_[k]); });
            for (std::size_t k = 0; k < batch.size(); ++k) {
                f_.lines += cuts_[k].lines;
                f_.dropped += cuts_[k].dropped;
            }
            // Over the limit once the batch is in: the table goes to disk
            // first, and the batch enters an empty table.
            const std::uint64_t need = FixedBytes() + table_.HeldBytes() +
                                       table_.Distinct() * kSortBytesPerLine + WorstGrowth(batch);
            if (need > limit_ && table_.Distinct() > 0) {
                const auto spillStart = Clock::now();
                Spill();
                f_.spillSeconds += Seconds(spillStart, Clock::now());
            }
            workers_.ForEachIndex(table_.Partitions(), [&](std::size_t p) { Enter(batch, p); });
            if (s_.duplicates != nullptr) {
                WriteCopies(batch);
            }
            NoteHeld(table_.Distinct() * kSortBytesPerLine);
            for (Block* b : batch) {
                reader.Recycle(b);
            }
            if (progress_ != nullptr) {
                progress_->done.store(reader.BytesRead(), std::memory_order_relaxed);
                progress_->lines.store(f_.lines, std::memory_order_relaxed);
            }
            f_.tableSeconds += Seconds(cutStart, Clock::now());
        }
        reader_ = nullptr;
    }
    SetLineEnd(fixed.value_or(LineEnd::Lf));
    cuts_.clear();
    cuts_.shrink_to_fit();
    if (runs_.empty()) {
        WriteInMemory();
    } else {
        const auto spillStart = Clock::now();
        Spill();
        f_.spillSeconds += Seconds(spillStart, Clock::now());
        WriteFromRuns();
    }
    if (s_.duplicates != nullptr) {
        FinishDuplicates();
    }
    f_.spills = runs_.size();
    f_.diskPeak = file_.PeakBytes();
    return f_;
}

std::vector<Item> Engine::SortedItems(ItemOrder order) {
    const ItemLess less(order, layout_, rank_);
    const std::size_t parts = table_.Partitions();
    std::vector<std::size_t> first(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        first[p + 1] = first[p] + table_.DistinctIn(p);
    }
    const std::size_t n = first[parts];
    std::vector<Item> items(n);
    workers_.ForEachIndex(parts, [&](std::size_t p) {
        std::size_t k = first[p];
        table_.ForEachRecord(p, [&](const Record& r) {
            items[k++] = Item{less.KeyOf(r), r.data()};
        });
    });
    std::vector<Item> scratch(n);
    if (order == ItemOrder::Counts) {
        SortItems(workers_, items.data(), n, scratch.data(), less);
        return items;
    }
    // Prefixes spread over all 64 bits; positions up to the highest one.
    unsigned shift = 48;
    if (order == ItemOrder::Positions) {
        std::uint64_t highest = 0;
        for (const Item& it : items) {
            highest = std::max(highest, it.key);
        }
        shift = static_cast<unsigned>(std::max<std::uint64_t>(std::bit_width(highest), 16) - 16);
    }
    SortItemsByBuckets(workers_, items.data(), n, scratch.data(), less, shift);
    return scratch;
}

void Engine::Spill() {
    if (s_.duplicates != nullptr && !copies_) {
        // From here on a copy of a spilled line enters the table as new, and
        // is found a copy only when the runs are combined: the removed
        // occurrences are put in order at the end.
        copies_.emplace(file_, kRunBufferBytes);
    }
    if (progress_ != nullptr) {
        progress_->phase.store("spilling", std::memory_order_relaxed);
    }
    {
        const std::vector<Item> items = SortedItems(ItemOrder::Lines);
        RunWriter w(file_, kRunBufferBytes);
        for (const Item& it : items) {
            w.Add(Record(it.record, layout_));
        }
        const SpillRun run = w.Finish();
        if (run.records > 0) {
            runs_.push_back(run);
        }
    }
    for (std::size_t p = 0; p < table_.Partitions(); ++p) {
        table_.Clear(p);
    }
    if (progress_ != nullptr) {
        progress_->phase.store("reading", std::memory_order_relaxed);
    }
}

bool Engine::FormatRecord(const Record& r, std::string& out) const {
    if ((lists_ && !Kept(r.Line())) ||
        (s_.rules.keep == LineRules::Keep::Repeated && r.Count() < 2) ||
        (s_.rules.keep == LineRules::Keep::Unique && r.Count() != 1)) {
        return false;
    }
    if (s_.countPrefix) {
        // As uniq -c: the count right-aligned in 7 columns, a space, the line.
        constexpr std::size_t kWidth = 7;
        char digits[24];
        const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, r.Count());
        const auto width = static_cast<std::size_t>(stop - digits);
        if (width < kWidth) {
            out.append(kWidth - width, ' ');
        }
        out.append(digits, width);
        out.push_back(' ');
    }
    out.append(r.Written());
    out.append(LineEndBytes(out_.line_end()));
    return true;
}

void Engine::WriteRecord(const Record& r) {
    ++f_.distinct;
    scratch_.clear();
    if (FormatRecord(r, scratch_)) {
        ++f_.unique;
        out_.WriteBytes(scratch_);
    }
}

void Engine::WriteInMemory() {
    const auto sortStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("sorting", std::memory_order_relaxed);
    }
    const ItemOrder order = s_.order == OutputOrder::Codes   ? ItemOrder::Lines
                            : s_.order == OutputOrder::Input ? ItemOrder::Positions
                                                             : ItemOrder::Counts;
    // The slots have done their work: their room goes to the sort.
    table_.DropSlots();
    const std::vector<Item> items = SortedItems(order);
    const auto writeStart = Clock::now();
    f_.orderSeconds += Seconds(sortStart, writeStart);
    if (progress_ != nullptr) {
        progress_->phase.store("writing", std::memory_order_relaxed);
    }
    // Rounds of one chunk of lines per worker, formatted side by side (the
    // records lie anywhere in the arenas: the misses overlap), then written
    // in order.
    const std::size_t n = items.size();
    const std::size_t workers = workers_.Count();
    std::vector<std::string> buffers(workers);
    std::vector<std::uint64_t> written(workers);
    for (std::size_t from = 0; from < n; from += workers * kFormatChunk) {
        const std::size_t chunks = std::min(workers, (n - from + kFormatChunk - 1) / kFormatChunk);
        workers_.ForEachIndex(chunks, [&](std::size_t c) {
            std::string& buffer = buffers[c];
            buffer.clear();
            written[c] = 0;
            const std::size_t begin = from + c * kFormatChunk;
            const std::size_t end = std::min(n, begin + kFormatChunk);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kPrefetchAhead < end) {
                    __builtin_prefetch(items[i + kPrefetchAhead].record);
                }
                written[c] += FormatRecord(Record(items[i].record, layout_), buffer) ? 1 : 0;
            }
        });
        for (std::size_t c = 0; c < chunks; ++c) {
            out_.WriteBytes(buffers[c]);
            f_.unique += written[c];
        }
    }
    f_.distinct += n;
    f_.writeSeconds += Seconds(writeStart, Clock::now());
}

template <class Emit>
void Engine::Merge(const std::vector<SpillRun>& runs, ItemOrder order, bool combine, Emit&& emit,
                   const RecordLayout* layout) {
    const RecordLayout& records = layout != nullptr ? *layout : layout_;
    const ItemLess less(order, records, rank_);
    std::vector<std::unique_ptr<RunReader>> readers;
    readers.reserve(runs.size());
    for (const SpillRun& r : runs) {
        readers.push_back(std::make_unique<RunReader>(file_, r, records, kRunBufferBytes));
    }
    // A heap of the readers by their current records, the least on top.
    struct Head {
        Item item;
        std::size_t reader;
    };
    const auto after = [&](const Head& a, const Head& b) {
        const int c = less.Compare(a.item, b.item);
        return c != 0 ? c > 0 : a.reader > b.reader;
    };
    std::vector<Head> heap;
    const auto headOf = [&](std::size_t k) {
        const Record& r = readers[k]->Current();
        return Head{Item{less.KeyOf(r), r.data()}, k};
    };
    for (std::size_t k = 0; k < readers.size(); ++k) {
        if (!readers[k]->Done()) {
            heap.push_back(headOf(k));
        }
    }
    std::make_heap(heap.begin(), heap.end(), after);
    std::string held;
    std::vector<std::uint64_t> positions;
    std::vector<std::string> spellings;  // with -D, keyed: each position's written form
    const bool spelled = s_.duplicates != nullptr && layout_.written && layout == nullptr;
    std::string heldWritten;
    std::string record;  // the combined record, reused
    const auto advance = [&](std::size_t k) {
        readers[k]->Next();
        if (!readers[k]->Done()) {
            heap.push_back(headOf(k));
            std::push_heap(heap.begin(), heap.end(), after);
        }
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::size_t k = heap.back().reader;
        heap.pop_back();
        const Record top = readers[k]->Current();
        if (!combine) {
            emit(top);
            advance(k);
            continue;
        }
        std::uint64_t count = top.Count();
        std::uint64_t position = top.Position();
        held.assign(top.Line());
        positions.assign(1, position);
        if (spelled) {
            spellings.assign(1, std::string(top.Written()));
        }
        // The written form of the first occurrence (keyed records).
        const auto ownWritten = [](const Record& r) {
            return r.Written().data() != r.Line().data();
        };
        bool own = ownWritten(top);
        heldWritten.assign(own ? top.Written() : std::string_view());
        advance(k);
        while (!heap.empty()) {
            const Record& next = readers[heap.front().reader]->Current();
            if (next.Line() != std::string_view(held)) {
                break;
            }
            count += next.Count();
            if (layout_.written && next.Position() < position) {
                own = ownWritten(next);
                heldWritten.assign(own ? next.Written() : std::string_view());
            }
            position = std::min(position, next.Position());
            positions.push_back(next.Position());
            if (spelled) {
                spellings.emplace_back(next.Written());
            }
            std::pop_heap(heap.begin(), heap.end(), after);
            const std::size_t j = heap.back().reader;
            heap.pop_back();
            advance(j);
        }
        if (s_.duplicates != nullptr && positions.size() > 1 && Kept(held)) {
            // The first occurrences of the line in later stretches between
            // spills: removed occurrences the table could not see.
            for (std::size_t i = 0; i < positions.size(); ++i) {
                if (positions[i] != position) {
                    AddMissedCopy(positions[i], spelled ? std::string_view(spellings[i])
                                                        : std::string_view(held));
                }
            }
        }
        const std::string_view written = own ? std::string_view(heldWritten) : std::string_view();
        record.resize(RecordSize(records, held.size(), written));
        PutRecord(record.data(), records, held, count, position, written);
        emit(Record(record.data(), records));
    }
}

void Engine::Narrow(std::vector<SpillRun>& runs, ItemOrder order, bool combine,
                    const RecordLayout* layout) {
    const std::size_t fanIn = FanIn();
    while (runs.size() > fanIn) {
        const std::vector<SpillRun> group(runs.begin(), runs.begin() + static_cast<long>(fanIn));
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(fanIn));
        RunWriter w(file_, kRunBufferBytes);
        Merge(
            group, order, combine, [&](const Record& r) { w.Add(r); }, layout);
        runs.push_back(w.Finish());
    }
}

void Engine::WriteFromRuns() {
    const auto mergeStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("merging", std::memory_order_relaxed);
    }
    std::vector<SpillRun> runs = runs_;
    Narrow(runs, ItemOrder::Lines, true);
    if (s_.order == OutputOrder::Codes) {
        Merge(runs, ItemOrder::Lines, true, [&](const Record& r) { WriteRecord(r); });
        f_.writeSeconds += Seconds(mergeStart, Clock::now());
        return;
    }
    // In input order or by count: the combined lines are sorted again, in
    // pieces of what the limit holds, and the pieces merged.
    const ItemOrder order =
        s_.order == OutputOrder::Input ? ItemOrder::Positions : ItemOrder::Counts;
    const ItemLess less(order, layout_, rank_);
    const std::uint64_t budget = limit_ / 4;
    std::vector<char> bytes;
    std::vector<std::size_t> starts;
    std::vector<SpillRun> pieces;
    const auto sortPiece = [&]() {
        std::vector<Item> items(starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const Record r(bytes.data() + starts[i], layout_);
            items[i] = Item{less.KeyOf(r), r.data()};
        }
        std::vector<Item> scratch(items.size());
        SortItems(workers_, items.data(), items.size(), scratch.data(), less);
        return items;
    };
    const auto writePiece = [&]() {
        const std::vector<Item> items = sortPiece();
        RunWriter w(file_, kRunBufferBytes);
        for (const Item& it : items) {
            w.Add(Record(it.record, layout_));
        }
        pieces.push_back(w.Finish());
        bytes.clear();
        starts.clear();
    };
    Merge(runs, ItemOrder::Lines, true, [&](const Record& r) {
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), r.data(), r.data() + r.Size());
        if (bytes.size() + starts.size() * (8 + kSortBytesPerLine) > budget) {
            writePiece();
        }
    });
    const auto sortStart = Clock::now();
    if (pieces.empty()) {
        const std::vector<Item> items = sortPiece();
        f_.orderSeconds += Seconds(sortStart, Clock::now());
        for (const Item& it : items) {
            WriteRecord(Record(it.record, layout_));
        }
    } else {
        if (!starts.empty()) {
            writePiece();
        }
        bytes = {};
        starts = {};
        Narrow(pieces, order, false);
        Merge(pieces, order, false, [&](const Record& r) { WriteRecord(r); });
    }
    f_.writeSeconds += Seconds(mergeStart, Clock::now());
}

void Engine::ReadLists() {
    lists_.emplace(table_.PartitionBits(), kMarksLayout, s_.hash);
    BlockReader::Settings settings = settings_;
    settings.eol = s_.listEol;
    const std::size_t lists = s_.intersectLists + s_.excludeLists;
    for (std::size_t k = 0; k < lists; ++k) {
        BlockReader reader(
            1, [&](std::size_t) { return s_.openList(k); }, settings);
        reader_ = &reader;
        std::vector<Block*> batch;
        // List k of the intersect lists moves a line from k lists to k + 1;
        // the first enters its lines. An exclude list marks its lines, and
        // enters them when there is no intersect list (which would keep
        // only lines it holds).
        const bool intersect = k < s_.intersectLists;
        const std::uint64_t before = intersect ? k : 0;
        while (reader.NextBatch(batch, batchMost_)) {
            workers_.ForEachIndex(batch.size(),
                                  [&](std::size_t b) { Cut(*batch[b], cuts_[b], false); });
            workers_.ForEachIndex(table_.Partitions(), [&](std::size_t p) {
                for (std::size_t b = 0; b < batch.size(); ++b) {
                    const CutBlock& c = cuts_[b];
                    for (std::uint32_t j = c.bounds[p]; j < c.bounds[p + 1]; ++j) {
                        const std::uint32_t i = c.byPartition[j];
                        const std::string_view line(
                            (s_.rules.Rewrites() ? c.text.data() : batch[b]->data()) + c.starts[i],
                            c.lengths[i]);
                        const std::uint64_t h = c.hashes[i];
                        bool added = false;
                        if (intersect && k > 0) {
                            char* at = const_cast<char*>(lists_->Find(p, h, line));
                            if (at != nullptr && LineTable::CountAt(at) == before) {
                                LineTable::SetCount(at, before + 1);
                            }
                        } else if (intersect) {
                            lists_->FindOrAdd(p, h, line, 1, added);
                        } else if (s_.intersectLists > 0) {
                            char* at = const_cast<char*>(lists_->Find(p, h, line));
                            if (at != nullptr) {
                                LineTable::SetCount(at, LineTable::CountAt(at) | kExcluded);
                            }
                        } else {
                            char* at = lists_->FindOrAdd(p, h, line, kExcluded, added);
                            LineTable::SetCount(at, LineTable::CountAt(at) | kExcluded);
                        }
                    }
                }
            });
            for (Block* b : batch) {
                reader.Recycle(b);
            }
            batch.clear();
            if (lists_->HeldBytes() > limit_ / 2) {
                throw ListsTooLargeError(limit_);
            }
        }
        reader_ = nullptr;
    }
}

void Engine::WriteCopies(const std::vector<Block*>& batch) {
    // Under line rules each occurrence is written as the output would write
    // it: changed (--lower, --upper) but spelled as it was, not its key.
    const bool rules = s_.rules.Rewrites();
    const bool keyed = s_.rules.Keyed();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const CutBlock& c = cuts_[k];
        const char* data = rules ? c.text.data() : batch[k]->data();
        for (std::size_t i = 0; i < c.lines; ++i) {
            if (c.copies[i] == 0) {
                continue;
            }
            const std::string_view line =
                keyed && c.writtenStarts[i] != CutBlock::kSameAsKey
                    ? std::string_view(data + c.writtenStarts[i], c.writtenLengths[i])
                    : std::string_view(data + c.starts[i], c.lengths[i]);
            if (copies_) {
                scratch_.resize(RecordSize(kCopyLayout, line.size()));
                PutRecord(scratch_.data(), kCopyLayout, line, 1,
                          batch[k]->base + (rules ? c.offsets[i] : c.starts[i]));
                copies_->Add(scratch_.data(), scratch_.size());
            } else {
                s_.duplicates->WriteLine(line);
                ++f_.duplicates;
            }
        }
    }
}

void Engine::AddMissedCopy(std::uint64_t position, std::string_view line) {
    missedStarts_.push_back(missedBytes_.size());
    missedBytes_.resize(missedBytes_.size() + RecordSize(kCopyLayout, line.size()));
    PutRecord(missedBytes_.data() + missedStarts_.back(), kCopyLayout, line, 1, position);
    if (missedBytes_.size() + missedStarts_.size() * (8 + kSortBytesPerLine) > limit_ / 8) {
        WriteMissedPiece();
    }
}

void Engine::WriteMissedPiece() {
    const ItemLess less(ItemOrder::Positions, kCopyLayout, rank_);
    std::vector<Item> items(missedStarts_.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Record r(missedBytes_.data() + missedStarts_[i], kCopyLayout);
        items[i] = Item{r.Position(), r.data()};
    }
    std::vector<Item> scratch(items.size());
    SortItems(workers_, items.data(), items.size(), scratch.data(), less);
    RunWriter w(file_, kRunBufferBytes);
    for (const Item& it : items) {
        w.Add(Record(it.record, kCopyLayout));
    }
    missedPieces_.push_back(w.Finish());
    missedBytes_.clear();
    missedStarts_.clear();
}

void Engine::FinishDuplicates() {
    if (!copies_) {
        return;  // every removed occurrence was written as it was found
    }
    if (!missedStarts_.empty()) {
        WriteMissedPiece();
    }
    std::vector<SpillRun> runs = std::move(missedPieces_);
    missedBytes_ = {};
    missedStarts_ = {};
    runs.push_back(copies_->Finish());
    copies_.reset();
    Narrow(runs, ItemOrder::Positions, false, &kCopyLayout);
    Merge(
        runs, ItemOrder::Positions, false,
        [&](const Record& r) {
            s_.duplicates->WriteLine(r.Line());
            ++f_.duplicates;
        },
        &kCopyLayout);
}

}  // namespace

ListsTooLargeError::ListsTooLargeError(std::uint64_t limit)
    : std::runtime_error(
          "the lists of --exclude and --intersect hold more than half of the "
          "memory limit (" +
          std::to_string(limit >> 20) + " MiB); give more with --memory") {}

RunFigures Deduplicate(std::size_t inputs, const BlockReader::Opener& open,
                       const RunSettings& settings, LineWriter& out,
                       const std::function<void(LineEnd)>& lineEndKnown, ProgressState* progress) {
    Engine engine(settings, out, lineEndKnown, progress);
    return engine.Run(inputs, open);
}

}  // namespace brisk::stream
