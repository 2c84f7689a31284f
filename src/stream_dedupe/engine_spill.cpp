// The spill stage: over the limit, each partition of the table goes to the
// temporary file as it is (its records in position order), each worker
// writing its own partitions; the table starts again empty. At the end each
// partition's runs are combined in memory by a table of their own (lowest
// position, counts added), a group of partitions at a time, as many as the
// limit holds; a partition too large for it is split first by the next bits
// of the same hash. A group is sorted in the output's order and, unless it
// is the only one, written as a sorted run; the sorted runs are merged into
// the output in ranges, side by side.
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>

#include "stream_dedupe/engine.h"
#include "stream_dedupe/engine_merge.h"
#include "stream_dedupe/memory_limit.h"

namespace brisk::stream::detail {

void Engine::Spill(std::uint64_t excess) {
    // What was written stays written: the lines first met from here on are
    // left for the end, which writes only them.
    StopStreaming();
    if (s_.duplicates != nullptr && !copies_) {
        // From here on a copy of a spilled line enters the table as new, and
        // is found a copy only when the runs are combined: the removed
        // occurrences are put in order at the end.
        copies_.emplace(file_, runBuffer_);
    }
    if (progress_ != nullptr) {
        progress_->phase.store("spilling", std::memory_order_relaxed);
    }
    file_.Open();
    const std::size_t parts = table_.Partitions();
    if (spilled_.empty()) {
        spilled_.resize(parts << kSpillBits);
        for (SpillUnit& u : spilled_) {
            u.bits = table_.PartitionBits() + kSpillBits;
        }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t p = 0; p < parts; ++p) {
        if (table_.DistinctIn(p) > 0) {
            chosen.push_back(p);
        }
    }
    if (excess != UINT64_MAX && growth_.size() == parts) {
        // The largest first: the others keep their lines, and find their
        // copies without a spill. The hash fills the partitions alike, so
        // that they would all double their slots at once; spilling some lets
        // the others grow.
        const auto weight = [&](std::size_t p) { return table_.HeldBytes(p) + growth_[p]; };
        std::stable_sort(chosen.begin(), chosen.end(),
                         [&](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
        const std::uint64_t target = excess + limit_ / kSpillSlackShare;
        std::uint64_t freed = 0;
        std::size_t n = 0;
        while (n < chosen.size() && freed < target) {
            freed += weight(chosen[n++]);
        }
        chosen.resize(n);
    }
    const std::uint64_t copyMost = SpillCopyBytes();
    std::vector<std::uint64_t> placed(chosen.size());
    workers_.ForEachIndex(chosen.size(),
                          [&](std::size_t k) { placed[k] = SpillPartition(chosen[k], copyMost); });
    for (const std::uint64_t n : placed) {
        spilledRuns_ += n;
    }
#if defined(__GLIBC__)
    // The smaller chunks and slots of the partitions spilled are in the
    // heaps' free lists, where the partitions kept would not find them.
    ::malloc_trim(0);
#endif
    ++spills_;
    if (progress_ != nullptr) {
        progress_->phase.store("reading", std::memory_order_relaxed);
    }
}

void Engine::WidenPositions(std::uint64_t end) {
    const RecordLayout wider = layout_.WideEnoughFor(end);
    // Each worker rewrites a partition at a time, its old records beside the
    // new: the largest partitions, one per worker, counted at once.
    const std::size_t parts = table_.Partitions();
    std::vector<std::uint64_t> widened(parts);
    workers_.ForEachIndex(parts,
                          [&](std::size_t p) { widened[p] = table_.WidenedBytes(p, wider); });
    std::sort(widened.begin(), widened.end(), std::greater<>());
    std::uint64_t extra = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(parts, workers_.Count()); ++k) {
        // A new arena holds at most twice its records and a last chunk.
        extra += 2 * widened[k] + Arena::kLargestChunk;
    }
    const std::uint64_t held = FixedBytes() + table_.HeldBytes() + UncountedBytes();
    const std::uint64_t grown =
        table_.Distinct() * (wider.PositionBytes() - layout_.PositionBytes());
    if (held + grown + extra > limit_ && table_.Distinct() > 0) {
        Spill();
    }
    if (table_.Distinct() > 0) {
        workers_.ForEachIndex(parts, [&](std::size_t p) {
            table_.Widen(p, wider, streamedBase_.empty() ? 0 : streamedBase_[p]);
        });
        NoteHeld(extra);
    }
    table_.SetLayout(wider);
    layout_ = wider;
}

void Engine::ReturnFreePagesAsTableGrows() {
    const std::uint64_t held = table_.HeldBytes();
    if (held > trimmedAt_ + trimmedAt_ / kTrimGrowthShare) {
        if (NeededWith(0) >= limit_ / kTrimFromLimitShare) {
            ReturnFreePages();
            trimmedAt_ = held;
        }
    } else {
        // A spill emptied partitions.
        trimmedAt_ = std::max(std::min(trimmedAt_, held), kTrimFrom);
    }
}

std::uint64_t Engine::SpillCopyBytes() const noexcept {
    return std::max<std::uint64_t>(limit_ / kSpillCopyShare / workers_.Count(), kRunBufferBytes);
}

std::uint64_t Engine::SpillPartition(std::size_t p, std::uint64_t copyMost) {
    // The records by the next bits of their hash, which their slots' tags
    // hold: the bytes of each part, then the parts side by side in one
    // stretch of the file, copied through a buffer of at most `copyMost`
    // bytes (or one part) a stretch of parts at a time.
    constexpr std::size_t kParts = std::size_t{1} << kSpillBits;
    constexpr unsigned kShift = 24 - kSpillBits;
    std::array<std::uint64_t, kParts> bytes{};
    std::array<std::uint64_t, kParts> records{};
    // Streamed records are spilled with their stand-in positions
    // (StopStreaming), in the fewest bytes that hold the stream's end.
    const bool standIns = layout_.positions && layout_.positionBytes == 0;
    const RecordLayout spilled = standIns ? layout_.WideEnoughFor(streamedEnd_) : layout_;
    const std::size_t added = spilled.positionBytes - layout_.positionBytes;
    table_.ForEachSlot(p, [&](std::uint64_t tag, const char* r) {
        bytes[tag >> kShift] += Record(r, layout_).Size() + added;
        ++records[tag >> kShift];
    });
    std::uint64_t total = 0;
    for (const std::uint64_t b : bytes) {
        total += b;
    }
    const std::uint64_t start = file_.Reserve(total);
    std::array<std::uint64_t, kParts + 1> from{};  // of each part, in the stretch
    for (std::size_t k = 0; k < kParts; ++k) {
        from[k + 1] = from[k] + bytes[k];
    }
    std::vector<char> buffer;
    std::array<std::uint64_t, kParts> at{};
    for (std::size_t first = 0; first < kParts;) {
        std::size_t end = first + 1;
        while (end < kParts && from[end + 1] - from[first] <= copyMost) {
            ++end;
        }
        const std::uint64_t size = from[end] - from[first];
        if (size == 0) {
            first = end;
            continue;
        }
        buffer.resize(static_cast<std::size_t>(size));
        for (std::size_t k = first; k < end; ++k) {
            at[k] = from[k] - from[first];
        }
        std::uint64_t standIn = standIns ? streamedBase_[p] : 0;
        table_.ForEachSlot(p, [&](std::uint64_t tag, const char* r) {
            const std::size_t k = tag >> kShift;
            if (k >= first && k < end) {
                if (standIns) {
                    StorePosition(buffer.data() + at[k], spilled.positionBytes, standIn);
                    at[k] += added;
                }
                const std::size_t n = Record(r, layout_).Size();
                std::memcpy(buffer.data() + at[k], r, n);
                at[k] += n;
            }
            ++standIn;
        });
        file_.WriteAt(start + from[first], buffer.data(), buffer.size());
        first = end;
    }
    std::uint64_t placed = 0;
    for (std::size_t k = 0; k < kParts; ++k) {
        if (records[k] == 0) {
            continue;
        }
        SpillUnit& u = spilled_[(p << kSpillBits) + k];
        u.bytes += bytes[k];
        u.records += records[k];
        u.pieces.push_back({start + from[k], bytes[k], records[k], spilled.positionBytes});
        ++placed;
    }
    table_.Clear(p);
    return placed;
}

std::uint64_t Engine::CombineBytes(const SpillUnit& u) const noexcept {
    // Records (an arena chunk may be a quarter larger), their slots or sort
    // items, and the first chunk and slots of the partition.
    const std::uint64_t perLine =
        kCombineBytesPerLine + (layout_.counts ? kMovedCountBytesPerLine : 0);
    return u.bytes * 5 / 4 + u.records * perLine + Arena::kFirstChunk +
           LineTable::kFirstSlots * sizeof(std::uint64_t);
}

std::uint64_t Engine::EndBudget() const {
    // Each worker's run reader and writers (WriteSortedRun's through the
    // spill's copy buffer); -D's removed occurrences kept
    // aside; the lists' table (FixedBytes, once the reading is done); what
    // the process holds beyond the run's count, twice: the many small tables
    // of a group leave more in the heaps' free lists. At least a quarter of
    // the limit, which the smallest limits would not leave.
    const std::uint64_t fixed =
        std::uint64_t{workers_.Count()} * (2 * runBuffer_ + SpillCopyBytes()) + FixedBytes() +
        (s_.duplicates != nullptr ? limit_ / 8 : 0) + 2 * UncountedBytes();
    return std::max(limit_ > fixed ? limit_ - fixed : 0, limit_ / 4);
}

void Engine::AddUnit(SpillUnit u, std::vector<SpillUnit>& units, std::uint64_t budget) {
    const std::uint64_t need = CombineBytes(u);
    if (need <= budget || u.records <= 1 || u.bits >= 64) {
        // A unit whose hash has no bit left (only forced collisions do that)
        // is combined as it is.
        units.push_back(std::move(u));
        return;
    }
    // Enough bits for parts that fit, as many as a share of the budget
    // holds writers for.
    unsigned extra = 1;
    while ((need >> extra) > budget && u.bits + extra < 64 &&
           (std::uint64_t{2} << extra) * runBuffer_ <= budget / 4) {
        ++extra;
    }
    extra = std::min(extra, 64 - u.bits);
    const std::size_t parts = std::size_t{1} << extra;
    ++f_.splits;
    std::vector<RunWriter> writers;
    writers.reserve(parts);
    for (std::size_t k = 0; k < parts; ++k) {
        writers.emplace_back(file_, runBuffer_);
    }
    // The runs in the order they were spilled, so that each part keeps the
    // first occurrence of a line first.
    // The bits in which the hashes differ, should they all fall in one part.
    std::uint64_t first = 0;
    std::uint64_t differ = 0;
    bool any = false;
    // The parts' runs take the table's layout: records spilled before its
    // positions were widened are widened on the way.
    std::string widened;
    ForEachRun(u, [&](const SpillRun& run, const RecordLayout& layout) {
        const bool same = layout.positionBytes == layout_.positionBytes;
        for (RunReader r(file_, run, layout, runBuffer_); !r.Done(); r.Next()) {
            const Record& rec = r.Current();
            const std::uint64_t h = table_.Hash(rec.Line());
            first = any ? first : h;
            any = true;
            differ |= h ^ first;
            RunWriter& w = writers[static_cast<std::size_t>((h << u.bits) >> (64 - extra))];
            if (same) {
                w.Add(rec);
            } else {
                const std::string_view line = rec.Line();
                const std::string_view written = rec.Written();
                const std::string_view own =
                    written.data() != line.data() ? written : std::string_view();
                widened.resize(RecordSize(layout_, line.size(), rec.Count(), own));
                PutRecord(widened.data(), layout_, line, rec.Count(), rec.Position(), own);
                w.Add(widened.data(), widened.size());
            }
        }
    });
    std::vector<SpillRun> pieces;
    pieces.reserve(parts);
    for (RunWriter& w : writers) {
        pieces.push_back(w.Finish());
    }
    u.pieces = {};
    u.runs = {};
    writers.clear();
    for (SpillRun& piece : pieces) {
        if (piece.records == 0) {
            continue;
        }
        SpillUnit part;
        part.bits = u.bits + extra;
        part.bytes = piece.bytes;
        part.records = piece.records;
        part.runs.push_back(std::move(piece));
        if (part.records == u.records) {
            // The bits told no line apart: the next ones that do, if any
            // (the hashes may all be the same: tests force collisions).
            if (differ == 0) {
                units.push_back(std::move(part));
                continue;
            }
            part.bits = static_cast<unsigned>(std::countl_zero(differ));
        }
        AddUnit(std::move(part), units, budget);
    }
}

void Engine::CombineUnit(const SpillUnit& u, std::size_t partition, MissedCopies* missed) {
    // The table takes the bits below its partition's as a line's tag, which
    // also places its slot: past the bits that all the unit's lines share.
    const unsigned shared = u.bits > table_.PartitionBits() ? u.bits - table_.PartitionBits() : 0;
    ForEachRun(u, [&](const SpillRun& run, const RecordLayout& layout) {
        for (RunReader r(file_, run, layout, runBuffer_); !r.Done(); r.Next()) {
            const Record& rec = r.Current();
            bool added = false;
            table_.Combine(partition, table_.Hash(rec.Line()) << shared, rec, added);
            if (!added && missed != nullptr && Kept(rec.Line())) {
                // The line's first occurrence in a later stretch between
                // spills: a removed occurrence the table could not see.
                AddMissedCopy(*missed, rec.Position(), rec.Written());
            }
        }
    });
}

SpillRun Engine::WriteSortedRun(const std::vector<Item>& items) {
    const std::size_t n = items.size();
    const std::size_t slices =
        std::max<std::size_t>(1, std::min<std::size_t>(workers_.Count(), n / kFormatChunk));
    std::vector<SpillRun> pieces(slices);
    // Large writes, which the file system takes one at a time: the spill's
    // copy buffers, idle at the end.
    const auto buffer = static_cast<std::size_t>(SpillCopyBytes());
    workers_.ForEachIndex(slices, [&](std::size_t s) {
        RunWriter w(file_, buffer, runBuffer_);
        const std::size_t end = n * (s + 1) / slices;
        for (std::size_t i = n * s / slices; i < end; ++i) {
            if (i + kPrefetchAhead < end) {
                __builtin_prefetch(items[i + kPrefetchAhead].record);
            }
            w.Add(Record(items[i].record, layout_));
        }
        pieces[s] = w.Finish();
    });
    SpillRun run;
    for (SpillRun& piece : pieces) {
        run.Append(std::move(piece));
    }
    return run;
}

void Engine::Narrow(std::vector<SpillRun>& runs, ItemOrder order, std::size_t fanIn,
                    const RecordLayout* layout) {
    fanIn = std::max<std::size_t>(fanIn, 2);
    while (runs.size() > fanIn) {
        const std::vector<SpillRun> group(
            std::make_move_iterator(runs.begin()),
            std::make_move_iterator(runs.begin() + static_cast<long>(fanIn)));
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(fanIn));
        RunWriter w(file_, runBuffer_, runBuffer_);
        Merge(
            group, order, [&](const Record& r) { w.Add(r); }, layout);
        runs.push_back(w.Finish());
    }
}

void Engine::MergeSortedRuns(std::vector<SpillRun>& runs, ItemOrder order, std::uint64_t budget) {
    const std::size_t workers = workers_.Count();
    // Each worker reads every run at once.
    Narrow(runs, order,
           static_cast<std::size_t>(budget / 4 / (std::uint64_t{workers} * runBuffer_)));
    const ItemLess less(order, layout_, rank_);
    const auto itemOf = [&](const char* record) {
        return Item{less.KeyOf(Record(record, layout_)), record};
    };
    // The ranges' bounds: samples of the runs, spread over their bytes.
    std::uint64_t total = 0;
    std::vector<Item> samples;
    for (const SpillRun& run : runs) {
        total += run.bytes;
        for (const SpillRun::Sample& s : run.samples) {
            samples.push_back(itemOf(s.record.data()));
        }
    }
    std::sort(samples.begin(), samples.end(), less);
    const std::uint64_t rangeBytes = std::max<std::uint64_t>(budget / kRangeShare / workers, 1);
    const std::size_t ranges = std::min<std::size_t>(
        samples.size() + 1,
        std::max<std::size_t>(workers, static_cast<std::size_t>(total / rangeBytes) + 1));
    // Range r holds the records from bounds[r - 1] (included) to bounds[r]
    // (not included); the first and the last are open.
    std::vector<Item> bounds;
    for (std::size_t r = 1; r < ranges; ++r) {
        const Item& b = samples[samples.size() * r / ranges];
        if (bounds.empty() || less.Compare(bounds.back(), b) < 0) {
            bounds.push_back(b);
        }
    }
    // Where each run's records of each range start at the latest: at its
    // last sample not after the range's lower bound.
    std::vector<std::vector<std::uint64_t>> starts(runs.size());
    for (std::size_t j = 0; j < runs.size(); ++j) {
        const std::vector<SpillRun::Sample>& own = runs[j].samples;
        starts[j].push_back(0);
        std::size_t k = 0;
        for (const Item& b : bounds) {
            while (k < own.size() && less.Compare(itemOf(own[k].record.data()), b) <= 0) {
                ++k;
            }
            starts[j].push_back(k == 0 ? 0 : own[k - 1].at);
        }
    }
    const std::size_t count = bounds.size() + 1;
    struct Range {
        std::string out;
        std::uint64_t distinct = 0;
        std::uint64_t written = 0;
    };
    std::vector<Range> done(workers);
    const auto mergeRange = [&](std::size_t r, Range& into) {
        into.out.clear();
        into.distinct = 0;
        into.written = 0;
        std::vector<std::unique_ptr<RunReader>> readers;
        readers.reserve(runs.size());
        ReaderHeap heap(less);
        for (std::size_t j = 0; j < runs.size(); ++j) {
            if (starts[j][r] >= runs[j].bytes) {
                continue;
            }
            readers.push_back(std::make_unique<RunReader>(file_, runs[j], layout_, runBuffer_,
                                                          starts[j][r], false));
            RunReader& reader = *readers.back();
            // Past the records of the ranges before.
            while (r > 0 && !reader.Done() &&
                   less.Compare(itemOf(reader.Current().data()), bounds[r - 1]) < 0) {
                reader.Next();
            }
            heap.Push(reader, readers.size() - 1);
        }
        while (!heap.Empty()) {
            if (r < bounds.size() && less.Compare(heap.Top(), bounds[r]) >= 0) {
                break;
            }
            const std::size_t k = heap.Pop();
            const Record& rec = readers[k]->Current();
            ++into.distinct;
            into.written += FormatRecord(rec, into.out) ? 1 : 0;
            readers[k]->Next();
            heap.Push(*readers[k], k);
        }
    };
    for (std::size_t from = 0; from < count; from += workers) {
        const std::size_t round = std::min(workers, count - from);
        workers_.ForEachIndex(round, [&](std::size_t c) { mergeRange(from + c, done[c]); });
        for (std::size_t c = 0; c < round; ++c) {
            out_.WriteBytes(done[c].out);
            f_.distinct += done[c].distinct;
            f_.unique += done[c].written;
        }
    }
    if (s_.duplicates != nullptr) {
        // Every run has been read through: their space goes to -D's merge.
        for (const SpillRun& run : runs) {
            for (const SpillRun::Extent& e : run.extents) {
                file_.Release(e.offset, e.bytes);
            }
        }
    }
}

void Engine::WriteFromRuns() {
    const auto mergeStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("merging", std::memory_order_relaxed);
    }
    // A table of as many partitions as there are units, so that a group
    // can hold a unit in each.
    table_ = LineTable(table_.PartitionBits() + kSpillBits, layout_, s_.hash);
    const std::uint64_t budget = EndBudget();
    std::vector<SpillUnit> units;
    for (SpillUnit& u : spilled_) {
        if (u.records > 0) {
            AddUnit(std::move(u), units, budget);
        }
    }
    spilled_ = {};
    const std::size_t workers = workers_.Count();
    missed_.resize(s_.duplicates != nullptr ? workers : 0);
    const ItemOrder order = OutputItemOrder();
    std::vector<SpillRun> sorted;
    double sortSeconds = 0;
    // What a unit is expected to take: its bound at first, then, once some
    // units are combined, the largest share of its bound that one took, half
    // as much again (the partitions are alike: the hash spreads the lines).
    double share = 1;
    bool measured = false;
    // The distinct lines of a unit, against its records: the combined
    // units' largest share.
    double distinct = 1;
    const auto reserve = [&](const SpillUnit& u) {
        const std::uint64_t bound = CombineBytes(u);
        if (!measured) {
            return bound;
        }
        const auto expected = static_cast<std::uint64_t>(static_cast<double>(bound) * share * 1.5);
        return std::min(bound, expected + Arena::kFirstChunk);
    };
    for (std::size_t i = 0; i < units.size();) {
        // A group: units combined side by side, a partition of the table
        // each, while what they may take fits what is left of the budget.
        const std::size_t first = i;
        for (;;) {
            // The records, and their slots or, once those are given back,
            // the sort's items.
            const std::uint64_t held =
                table_.ArenaBytes() + std::max(table_.HeldBytes() - table_.ArenaBytes(),
                                               table_.Distinct() * SortBytesPerLine());
            std::uint64_t reserved = 0;
            std::size_t end = i;
            while (end < units.size() && end - first < table_.Partitions() && end - i < workers &&
                   held + reserved + reserve(units[end]) <= budget) {
                reserved += reserve(units[end]);
                ++end;
            }
            if (end == i) {
                if (i != first) {
                    break;
                }
                end = i + 1;  // one unit at least, which AddUnit could not split
            }
            std::atomic<std::size_t> next{i};
            workers_.Run([&](unsigned w) {
                for (std::size_t k = next.fetch_add(1); k < end; k = next.fetch_add(1)) {
                    table_.Reserve(k - first,
                                   static_cast<std::uint64_t>(
                                       static_cast<double>(units[k].records) * distinct));
                    CombineUnit(units[k], k - first, missed_.empty() ? nullptr : &missed_[w]);
                }
            });
            for (std::size_t k = i; k < end; ++k) {
                const std::size_t p = k - first;
                const std::uint64_t took =
                    table_.HeldBytes(p) + table_.DistinctIn(p) * SortBytesPerLine();
                share = std::max(
                    measured ? share : 0.0,
                    static_cast<double>(took) / static_cast<double>(CombineBytes(units[k])));
                distinct =
                    std::max(measured ? distinct : 0.0, static_cast<double>(table_.DistinctIn(p)) /
                                                            static_cast<double>(units[k].records));
                measured = true;
                units[k].pieces = {};
                units[k].runs = {};
            }
            NoteHeld(0);
            i = end;
            if (i == units.size() || i - first == table_.Partitions()) {
                break;
            }
        }
        const auto sortStart = Clock::now();
        table_.DropSlots();
#if defined(__GLIBC__)
        // The smaller slot arrays are in the heaps' free lists (WriteInMemory).
        ::malloc_trim(0);
#endif
        NoteHeld(table_.Distinct() * SortBytesPerLine());
        const std::vector<Item> items = SortedItems(order);
        sortSeconds += Seconds(sortStart, Clock::now());
        if (first == 0 && i == units.size()) {
            // One group: straight to the output.
            WriteItems(items);
        } else {
            sorted.push_back(WriteSortedRun(items));
            ++f_.groups;
        }
        for (std::size_t p = 0; p < table_.Partitions(); ++p) {
            table_.Clear(p);
        }
    }
    for (MissedCopies& m : missed_) {
        if (!m.starts.empty()) {
            WriteMissedPiece(m);
        }
    }
    missed_ = {};
    if (!sorted.empty()) {
        MergeSortedRuns(sorted, order, budget);
    }
    f_.orderSeconds += sortSeconds;
    f_.writeSeconds += Seconds(mergeStart, Clock::now()) - sortSeconds;
}

}  // namespace brisk::stream::detail
