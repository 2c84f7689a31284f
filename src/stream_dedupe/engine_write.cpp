// The table in the output's order, and its lines written.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

namespace {

// The formatted chunks in flight: two per worker, so that a worker that
// finishes its chunk while the one before waits to be written goes on with
// the next.
constexpr std::size_t kSlotsPerWorker = 2;

}  // namespace

std::vector<Item> Engine::SortedItems(ItemOrder order) {
    const auto n = static_cast<std::size_t>(table_.Distinct());
    std::vector<Item> items(n);
    SortInGroups(
        order, std::max<std::size_t>(n, 1), [&](std::size_t) { return items.data(); },
        [](const Item*, std::size_t) {});
    return items;
}

template <class Room, class Emit>
void Engine::SortInGroups(ItemOrder order, std::size_t groupMost, const Room& room,
                          const Emit& emit) {
    const auto n = static_cast<std::size_t>(table_.Distinct());
    const auto forEach = [&](std::size_t p, const auto& f) { table_.ForEachRecord(p, f); };
    if (order != ItemOrder::Counts) {
        SortRecordsInGroups(workers_, table_.Partitions(), forEach, n,
                            ItemLess(order, layout_, rank_), KeyBits(order), groupMost, room, emit);
        return;
    }
    // By count: the rank of the count above the first position, one key
    // that decides alone; in the rare list whose ranks and positions need
    // more than 64 bits, the count alone, and ties by position.
    const CountRanks counts(workers_, table_.Partitions(), forEach);
    const unsigned positionBits = KeyBits(ItemOrder::Positions);
    if (counts.Bits() + positionBits <= 64) {
        SortRecordsInGroups(workers_, table_.Partitions(), forEach, n,
                            ItemLess(layout_, rank_, counts, positionBits),
                            counts.Bits() + positionBits, groupMost, room, emit);
    } else {
        SortRecordsInGroups(workers_, table_.Partitions(), forEach, n,
                            ItemLess(order, layout_, rank_), 64, groupMost, room, emit);
    }
}

bool Engine::FormatRecord(const Record& r, std::string& out) const {
    if ((streamedEnd_ != 0 && r.Position() < streamedEnd_) || (lists_ && !Kept(r.Line())) ||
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
    // The slots have done their work: their room goes to the sort.
    const std::uint64_t slotBytes = table_.HeldBytes() - table_.ArenaBytes();
    table_.DropSlots();
#if defined(__GLIBC__)
    // Their smaller arrays, and those freed as the table grew, are in the
    // heap's free lists: they leave the process only when trimmed.
    ::malloc_trim(0);
#endif
    // The items of a share of the lines at a time, each group written as
    // soon as it is sorted.
    const auto n = static_cast<std::size_t>(table_.Distinct());
    std::unique_ptr<Item[]> room;
    std::uint64_t roomBytes = 0;
    // A group's lines are written while the next group is sorted (0.95
    // times the time of wl10m, where the sort waited for each group's
    // writing: some 30 ms of write calls on one thread). The queue takes
    // what the slots held beyond the items, within the limit, so that the
    // run's peak stays the table's, however slow the output: with no
    // bound, a reader slower than the sort let it hold the whole output
    // (wl10m -c: 52 MB more).
    QueuedOutput queue(out_, 0);
    auto groupStart = sortStart;
    SortInGroups(
        OutputItemOrder(), std::max<std::size_t>(1, (n + kSortGroupShare - 1) / kSortGroupShare),
        [&](std::size_t count) {
            room = std::make_unique_for_overwrite<Item[]>(count);
            roomBytes = count * sizeof(Item);
            const std::uint64_t needed = NeededWith(roomBytes);
            queue.SetBudget(std::min(needed < limit_ ? limit_ - needed : 0,
                                     slotBytes > roomBytes ? slotBytes - roomBytes : 0));
            return room.get();
        },
        [&](const Item* items, std::size_t count) {
            f_.orderSeconds += Seconds(groupStart, Clock::now());
            WriteItems(items, count, &queue);
            groupStart = Clock::now();
        });
    f_.orderSeconds += Seconds(groupStart, Clock::now());
    const auto finishStart = Clock::now();
    queue.Finish();
    f_.writeSeconds += Seconds(finishStart, Clock::now());
    NoteHeld(roomBytes + queue.PeakBytes());
}

void Engine::WriteItems(const Item* items, std::size_t n, QueuedOutput* queue) {
    const auto writeStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("writing", std::memory_order_relaxed);
    }
    // Chunks of lines formatted side by side (the records lie anywhere in
    // the arenas: the misses overlap), each into a slot of its own, and
    // written in order by whichever worker finishes the chunk that is next,
    // while the others format on: the writing never waits for a round.
    const std::size_t workers = workers_.Count();
    const std::uint64_t records = std::max<std::uint64_t>(1, table_.Distinct());
    const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        kFormatBytes * records / std::max<std::uint64_t>(1, table_.ArenaBytes()), 1, kFormatChunk));
    const std::size_t chunks = (n + chunk - 1) / chunk;
    // Slot c % slots holds chunk c, once chunk c - slots is written; each on
    // a cache line of its own, so that a worker formatting into its slot
    // never bounces a line that another worker's slot shares.
    struct alignas(64) Slot {
        std::string buffer;
        std::uint64_t kept = 0;
        bool ready = false;  // formatted, not yet written
    };
    const std::size_t slotCount = std::min(chunks, kSlotsPerWorker * workers);
    std::vector<Slot> slots(slotCount);
    std::mutex mutex;  // for the slots' `ready`, `written`, `writing`, `failed`
    std::condition_variable freed;
    std::size_t written = 0;  // chunks written
    bool writing = false;     // a worker is writing chunks
    bool failed = false;      // a write threw: the others stop
    std::atomic<std::size_t> next{0};
    workers_.Run([&](unsigned) {
        for (;;) {
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) {
                return;
            }
            Slot& slot = slots[c % slotCount];
            {
                std::unique_lock lock(mutex);
                freed.wait(lock, [&] { return failed || written + slotCount > c; });
                if (failed) {
                    return;
                }
            }
            std::string buffer = std::move(slot.buffer);
            buffer.clear();
            std::uint64_t kept = 0;
            const std::size_t begin = c * chunk;
            const std::size_t end = std::min(n, begin + chunk);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kPrefetchAhead < end) {
                    __builtin_prefetch(items[i + kPrefetchAhead].record);
                }
                kept += FormatRecord(Record(items[i].record, layout_), buffer) ? 1 : 0;
            }
            std::unique_lock lock(mutex);
            if (failed) {
                return;  // the output is closed: no other write may follow
            }
            slot.buffer = std::move(buffer);
            slot.kept = kept;
            slot.ready = true;
            if (writing) {
                continue;  // the writing worker takes this chunk in its turn
            }
            writing = true;
            while (written < chunks && slots[written % slotCount].ready) {
                Slot& w = slots[written % slotCount];
                lock.unlock();
                try {
                    if (queue != nullptr) {
                        queue->Add(std::move(w.buffer));
                    } else {
                        out_.WriteBytes(w.buffer);
                    }
                } catch (...) {
                    lock.lock();
                    failed = true;
                    writing = false;
                    freed.notify_all();
                    throw;
                }
                f_.unique += w.kept;
                lock.lock();
                w.ready = false;
                ++written;
                freed.notify_all();
            }
            writing = false;
        }
    });
    f_.distinct += n;
    f_.writeSeconds += Seconds(writeStart, Clock::now());
}

}  // namespace brisk::stream::detail
