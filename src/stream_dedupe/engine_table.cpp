// Reading, cutting and entering: the run's main loop.
#include <algorithm>
#include <cmath>

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

// How long a batch may wait for its blocks once one is in: a slow input
// (a pipe from a decompressor) then gives batches of many blocks, whose
// cutting and entering keep every worker busy, rather than a block each.
// Short enough that -D's removed occurrences and the progress stay timely.
constexpr std::chrono::milliseconds kGatherWait{20};

// While the input is the slower side (a pipe from a decompressor), a batch
// is cut and entered by no more workers than keep up with the input this
// many times over; the others sleep, rather than wake for a millisecond
// every batch and take the processor of the program that feeds the pipe
// (on 15 cores zcat was preempted thousands of times a run, and ended up
// to a second later). The margin keeps the reader's free blocks from
// running out while a batch is worked on.
namespace {

constexpr double kPaceMargin = 2.0;
// The weight of each batch in the running average of busy workers.
constexpr double kPaceWeight = 0.25;

// The workers for the next batch, from `busy`: the running average of the
// workers the batches kept busy, each batch's workers times the share its
// work took of the time from one batch to the next.
unsigned PacedWorkers(double busy, unsigned all) {
    return static_cast<unsigned>(
        std::clamp(std::ceil(busy * kPaceMargin), 1.0, static_cast<double>(all)));
}

}  // namespace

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
    const bool rules = s_.rules.Rewrites();
    // -D and the line rules look lines up by their index afterwards.
    const bool byIndex = rules || s_.duplicates != nullptr;
    // Each line's cut and hash are kept between the two passes, 12 bytes a
    // line of the batch: the second pass then neither searches nor hashes
    // again. On one thread 0.95 times the time of wl10m -k; on 15, once the
    // workers' phases joined without a lock, 0.88 to 0.90 times the time of
    // leaks10m (whose cut is half its work) and 0.94 to 1.0 of wl10m, for 4
    // to 5 MB more.
    const std::size_t parts = table_.Partitions();
    c.bounds.assign(parts + 1, 0);
    const char* data = nullptr;
    std::size_t lines = 0;
    if (rules) {
        c.starts.clear();
        c.lengths.clear();
        c.tops.clear();
        CutWithRules(b, c, lengths);
        data = c.text.data();
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            const std::uint64_t h = table_.Hash({data + c.starts[i], c.lengths[i]});
            CutBlock::Keep(c.tops, CutBlock::TopOf(h));
            ++c.bounds[table_.PartitionOf(h) + 1];
        }
        lines = c.tops.size();
    } else {
        // The three vectors are the room for the block's lines, kept at the
        // size of the block with the most: one check of the room a line,
        // rather than one a vector and another in each push_back; only their
        // first `lines` are this block's. With the line ends taken straight
        // from each 64-byte step's mask (line_ends.h), 9 % fewer instructions
        // on wl10m -k at -j 1; 0.96 times the time of the 10M lists on 15
        // threads, 0.89 of leaks10m -k at -j 1.
        data = b.data();
        std::size_t room = c.tops.size();
        std::uint32_t* tops = c.tops.data();
        std::uint32_t* starts = c.starts.data();
        std::uint32_t* ends = c.lengths.data();
        std::uint32_t* counts = c.bounds.data() + 1;
        ForEachLine(
            data, b.size, b.terminator,
            b.lastOfInput, [&](std::size_t at, std::size_t n) __attribute__((always_inline)) {
                if (lines == room) [[unlikely]] {
                    room += room / 8 + 1024;
                    c.tops.resize(room);
                    c.starts.resize(room);
                    c.lengths.resize(room);
                    tops = c.tops.data();
                    starts = c.starts.data();
                    ends = c.lengths.data();
                }
                const std::uint64_t h = table_.Hash({data + at, n});
                tops[lines] = CutBlock::TopOf(h);
                starts[lines] = static_cast<std::uint32_t>(at);
                ends[lines] = static_cast<std::uint32_t>(n);
                ++lines;
                ++counts[table_.PartitionOf(h)];
            });
    }
    c.lines = lines;
    for (std::size_t p = 0; p < parts; ++p) {
        c.bounds[p + 1] += c.bounds[p];
    }
    // The entries are written partition by partition, each bound moving up
    // to the next partition's start on the way, then put back. The vectors
    // only grow: their ends past `lines` are left as they were.
    if (c.entries.size() < lines) {
        c.entries.resize(lines);
    }
    if (byIndex && c.lineOf.size() < lines) {
        c.lineOf.resize(lines);
    }
    if (streaming_ && c.entryOf.size() < lines) {
        c.entryOf.resize(lines);
        c.fresh.resize(lines);
    }
    // With each entry, the bytes its record would take but for its count
    // and position (whose widths WorstGrowth sets), summed by partition.
    const bool written = layout_.written;
    c.recordBytes.assign(parts, 0);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::uint32_t top = c.tops[i];
        const std::uint32_t n = c.lengths[i];
        const std::size_t q = table_.PartitionOf(std::uint64_t{top} << 32);
        const std::uint32_t to = c.bounds[q]++;
        c.entries[to] = {top, c.starts[i], n};
        std::uint64_t bytes = layout_.HeadBytes(n) + n;
        if (streaming_) {
            c.entryOf[i] = to;
        }
        if (byIndex) {
            c.lineOf[to] = static_cast<std::uint32_t>(i);
            if (written) {
                bytes += c.writtenStarts[i] == CutBlock::kSameAsKey
                             ? 1
                             : VarintSize(c.writtenLengths[i] + 1) + c.writtenLengths[i];
            }
        }
        c.recordBytes[q] += bytes;
    }
    for (std::size_t p = parts; p > 0; --p) {
        c.bounds[p] = c.bounds[p - 1];
    }
    c.bounds[0] = 0;
    if (s_.duplicates != nullptr) {
        c.copies.assign(lines, 0);
    }
}

void Engine::Enter(const std::vector<Block*>& batch, std::size_t p) {
    const bool rules = s_.rules.Rewrites();
    const bool keyed = s_.rules.Keyed();
    const bool plain = !rules && table_.Layout().Plain();
    const bool counted = !rules && table_.Layout().CountedOnly();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        CutBlock& c = cuts_[k];  // copies: each partition marks its own lines
        const char* data = rules ? c.text.data() : batch[k]->data();
        const std::uint64_t base = batch[k]->base;
        const CutBlock::Entry* entries = c.entries.data();
        const std::uint32_t lo = c.bounds[p];
        const std::uint32_t hi = c.bounds[p + 1];
        // Each probe touches its slot, the record the slot names and the
        // line (cut by another worker) at random places: the slot is asked
        // for kSlotsAhead entries ahead, the record and the line
        // kRecordsAhead ahead (the slot is in by then), so that the misses
        // of many entries overlap, as batched hash joins do. (Inline: GCC
        // takes a function that only prefetches for pure, and drops its
        // calls.)
        for (std::uint32_t j = lo; j < std::min<std::uint32_t>(hi, lo + kSlotsAhead); ++j) {
            const LineTable::HomeSlots slots = table_.HomeOf(p, entries[j].Hash(), kSlotsReach);
            __builtin_prefetch(slots.home);
            __builtin_prefetch(slots.reach);
        }
        for (std::uint32_t j = lo; j < hi; ++j) {
            if (j + kSlotsAhead < hi) {
                const LineTable::HomeSlots slots =
                    table_.HomeOf(p, entries[j + kSlotsAhead].Hash(), kSlotsReach);
                __builtin_prefetch(slots.home);
                __builtin_prefetch(slots.reach);
            }
            if (j + kRecordsAhead < hi) {
                const CutBlock::Entry& ahead = entries[j + kRecordsAhead];
                if (const char* record = table_.HomeRecord(p, ahead.Hash())) {
                    __builtin_prefetch(record);
                }
                __builtin_prefetch(data + ahead.start);
            }
            const CutBlock::Entry& e = entries[j];
            const std::string_view line(data + e.start, e.length);
            bool added = false;
            if (plain) {
                added = table_.InsertPlain(p, e.Hash(), line);
            } else if (counted) {
                added = table_.InsertCounted(p, e.Hash(), line, base + e.start);
            } else if (!rules) {
                added = table_.Insert(p, e.Hash(), line, base + e.start);
            } else {
                const std::uint32_t i = c.lineOf[j];
                std::string_view written;
                if (keyed && c.writtenStarts[i] != CutBlock::kSameAsKey) {
                    written = {data + c.writtenStarts[i], c.writtenLengths[i]};
                }
                added = table_.Insert(p, e.Hash(), line, base + c.offsets[i], written);
            }
            if (streaming_) {
                c.fresh[j] = added && Kept(p, e.Hash(), line) ? 1 : 0;
            }
            if (!added && s_.duplicates != nullptr && Kept(p, e.Hash(), line)) {
                // Another occurrence in this partition came before: in
                // position order, this one is a removed copy.
                c.copies[c.lineOf[j]] = 1;
            }
        }
    }
}

void Engine::GrowBatches(BlockReader& reader) {
    // Two batches (one entered while the next is read), or three once
    // pipelined (one entered while the next is cut and a third read); and
    // the reader's own blocks.
    const std::uint64_t held = table_.HeldBytes();
    const bool pipeline = pipelined_ || held >= pipelineFrom_;
    const std::uint64_t batches = pipeline ? 3 : 2;
    const std::uint64_t batch = held / kBatchTableShare / blockBytes_;
    const std::uint64_t blocks = std::min(
        batches * batch + 2, std::max<std::uint64_t>(limit_ / kBlocksShare / blockBytes_, 2));
    // By a quarter at least, so that the blocks are added a few times a run.
    if (blocks <= settings_.blocks + settings_.blocks / 4) {
        return;
    }
    // Only into room the limit has now: the new blocks, and a cut of each
    // new batch place as large as the largest so far, twice. (Once over the
    // limit the table would spill for blocks that only speed it up.)
    const auto more = static_cast<std::size_t>(blocks) - settings_.blocks;
    const auto most = static_cast<std::size_t>(std::max<std::uint64_t>((blocks - 2) / batches, 1));
    std::uint64_t largestCut = 0;
    for (const CutBlock& c : cuts_) {
        largestCut = std::max(largestCut, c.HeldBytes());
    }
    const std::uint64_t cutsWanted = pipeline ? 2 * most : most;
    const std::uint64_t newCuts =
        cutsWanted - std::min<std::uint64_t>(cutsWanted, cuts_.size() + nextCuts_.size());
    const std::uint64_t added = more * std::uint64_t{blockBytes_} + newCuts * largestCut;
    if (most < batchMost_ || NeededWith(added) > limit_) {
        return;
    }
    cuts_.resize(std::max(cuts_.size(), most));
    if (pipeline) {
        nextCuts_.resize(std::max(nextCuts_.size(), most));
    }
    reader.AddBlocks(more);
    settings_.blocks = static_cast<std::size_t>(blocks);
    batchMost_ = most;
    pipelined_ = pipeline;
    NoteHeld(0);
}

std::uint64_t Engine::NeededWith(std::uint64_t more) const {
    return FixedBytes() + table_.HeldBytes() + more + SpillCopyBytes() * workers_.Count() +
           UncountedBytes();
}

std::uint64_t Engine::WorstGrowth(const std::vector<Block*>& batch) {
    // Partition by partition: the batch's lines of the partition, all taken
    // as new, and their records' bytes (summed by Cut).
    const std::size_t parts = table_.Partitions();
    growth_.assign(parts, 0);
    // A line enters as new, or moves its record to a wider count: no count
    // passes the lines read.
    const std::uint64_t fields = layout_.MostFieldBytes(f_.lines);
    std::uint64_t worst = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const CutBlock& c = cuts_[k];
            lines += c.bounds[p + 1] - c.bounds[p];
            bytes += c.recordBytes[p];
        }
        growth_[p] = table_.WorstGrowth(p, lines, bytes + fields * lines);
        worst += growth_[p];
    }
    return worst;
}

std::uint64_t Engine::FixedBytes() const {
    // The lists' table is held to the end, beside the table; so are the
    // spilled runs' places in the file.
    std::uint64_t held = (reader_ != nullptr ? reader_->HeldBytes() : 0) +
                         (lists_ ? lists_->HeldBytes() : 0) + spilledRuns_ * kRunPlaceBytes +
                         (streamed_ != nullptr ? streamed_->HeldBytes() : 0);
    for (const CutBlock& c : cuts_) {
        held += c.HeldBytes();
    }
    for (const CutBlock& c : nextCuts_) {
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
    streaming_ = Streamable(s_);
    {
        BlockReader reader(inputs, open, settings_);
        reader_ = &reader;
        // After the reader, so that it stops first.
        std::unique_ptr<StreamedOutput> streamed;
        if (streaming_) {
            streamed = std::make_unique<StreamedOutput>(out_, reader);
            streamed_ = streamed.get();
        }
        std::vector<Block*> batch;
        std::vector<Block*> next;
        // Which workers a batch has changes nothing it produces.
        const unsigned all = workers_.Count();
        double busy = all;
        unsigned workers = all;
        // (Plain values: GCC takes the optional in a lambda for unset.)
        const bool fixedKnown = fixed.has_value();
        const LineEnd fixedEnd = fixed.value_or(LineEnd::Lf);
        // Takes the next batch from the reader: false at the end.
        const auto take = [&](std::vector<Block*>& into) {
            into.clear();
            const auto waitStart = Clock::now();
            if (!reader.NextBatch(into, batchMost_, kGatherWait)) {
                return false;
            }
            f_.readSeconds += Seconds(waitStart, Clock::now());
            SetLineEnd(fixedKnown ? fixedEnd
                                  : (into.front()->input == 0 ? LineEndOf(into.front()->terminator)
                                                              : LineEnd::Lf));
            return true;
        };
        // Each returns the seconds it took, the table's time, which the
        // pacing weighs.
        const auto cutAll = [&](const std::vector<Block*>& b, std::vector<CutBlock>& into) {
            const auto start = Clock::now();
            workers_.ForEachIndex(
                b.size(), [&](std::size_t k) { Cut(*b[k], into[k]); }, 1, workers);
            const double seconds = Seconds(start, Clock::now());
            f_.tableSeconds += seconds;
            return seconds;
        };
        // The cut batch counted, its positions made room for, and room made
        // for it in the table.
        const auto prepare = [&](const std::vector<Block*>& b) {
            const auto start = Clock::now();
            for (std::size_t k = 0; k < b.size(); ++k) {
                f_.lines += cuts_[k].lines;
                f_.dropped += cuts_[k].dropped;
            }
            // Positions past the layout's: the table's records are widened
            // (streamed records have none until the stream ends).
            const auto widen = [&] {
                const Block* last = b.back();
                if (layout_.positions && !streaming_ &&
                    last->base + last->size > layout_.MostPosition()) {
                    WidenPositions(last->base + last->size);
                }
            };
            widen();
            // Over the limit once the batch is in: the table goes to disk
            // first, and the batch enters an empty table.
            // First the largest partitions, then, if the batch still does
            // not fit, every other.
            // A spill copies through buffers of its own.
            const auto need = [&] { return NeededWith(WorstGrowth(b)); };
            if (const std::uint64_t n = need(); n > limit_ && table_.Distinct() > 0) {
                const auto spillStart = Clock::now();
                Spill(n - limit_);
                widen();  // the stream ended, if it ran
                if (need() > limit_ && table_.Distinct() > 0) {
                    Spill();
                }
                f_.spillSeconds += Seconds(spillStart, Clock::now());
            }
            const double seconds = Seconds(start, Clock::now());
            f_.tableSeconds += seconds;
            return seconds;
        };
        bool have = take(batch);
        if (have) {
            cutAll(batch, cuts_);
            prepare(batch);
        }
        while (have) {
            const auto cycleStart = Clock::now();
            double worked = 0;
            // Pipelined: the next batch is cut while this one is entered,
            // partitions first, so that the workers that finish their
            // partitions early cut instead of waiting for the last one.
            // Each worker enters the same partitions batch after batch
            // while it keeps up (ForEachIndexHomed), so that their slots and
            // records stay in its core's caches: 0.92 to 0.96 times the time
            // of the 10M lists on 15 threads, 0.94 to 0.95 of wl100m, where
            // any worker took any partition.
            const bool pipelined = pipelined_;
            bool haveNext = pipelined && take(next);
            const auto enterStart = Clock::now();
            const std::size_t parts = table_.Partitions();
            const std::uint64_t distinctBefore = table_.Distinct();
            if (haveNext) {
                workers_.ForEachIndexHomed(
                    parts + next.size(), parts,
                    [&](std::size_t i) {
                        if (i < parts) {
                            Enter(batch, i);
                        } else {
                            Cut(*next[i - parts], nextCuts_[i - parts]);
                        }
                    },
                    workers);
            } else {
                workers_.ForEachIndexHomed(
                    parts, parts, [&](std::size_t p) { Enter(batch, p); }, workers);
            }
            const auto enterEnd = Clock::now();
            f_.tableSeconds += Seconds(enterStart, enterEnd);
            worked += Seconds(enterStart, enterEnd);
            if (s_.duplicates != nullptr) {
                WriteCopies(batch);
            }
            for (const Block* b : batch) {
                inputEnd_ = std::max(inputEnd_, b->base + b->size);
            }
            // Once streamed, the blocks are the writer's to give back (and
            // may be read into again at once).
            const bool handed =
                streaming_ && WriteStreamed(batch, table_.Distinct() - distinctBefore);
            NoteHeld(0);
            ReturnFreePagesAsTableGrows();
            GrowBatches(reader);
            if (!handed) {
                for (Block* b : batch) {
                    reader.Recycle(b);
                }
            }
            if (progress_ != nullptr) {
                progress_->done.store(reader.BytesRead(), std::memory_order_relaxed);
                progress_->lines.store(f_.lines, std::memory_order_relaxed);
            }
            if (pipelined) {
                std::swap(cuts_, nextCuts_);
            } else if ((haveNext = take(next))) {
                worked += cutAll(next, cuts_);
            }
            batch.swap(next);
            have = haveNext;
            if (have) {
                worked += prepare(batch);
            }
            if (const double cycle = Seconds(cycleStart, Clock::now()); cycle > 0) {
                busy += kPaceWeight * (workers * worked / cycle - busy);
            }
            workers = PacedWorkers(busy, all);
        }
        if (streamed) {
            streamed->Finish();
            streamed_ = nullptr;
        }
        reader_ = nullptr;
    }
    SetLineEnd(fixed.value_or(LineEnd::Lf));
    cuts_.clear();
    cuts_.shrink_to_fit();
    nextCuts_.clear();
    nextCuts_.shrink_to_fit();
    // The sort in memory needs an item per line (and by count the merge
    // sort's scratch) where the slots were: when that does not fit, the
    // table spills once more and is combined again in groups that do.
    if (streaming_) {
        // Every line was written as it came.
        f_.distinct = table_.Distinct();
    } else if (spills_ == 0 &&
               FixedBytes() + table_.ArenaBytes() + table_.Distinct() * SortBytesPerLine() <=
                   limit_) {
        NoteHeld(table_.Distinct() * SortBytesPerLine());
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
    f_.spills = spills_;
    f_.diskPeak = file_.PeakBytes();
    // The table's chunks and slots are given back by the workers side by
    // side rather than by its destructor on this thread, which took 14 to
    // 24 ms of wl10m's run in input order: the run ends some 5 ms sooner.
    workers_.ForEachIndex(table_.Partitions(), [&](std::size_t p) { table_.Release(p); });
    return f_;
}

}  // namespace brisk::stream::detail
