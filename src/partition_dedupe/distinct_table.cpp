/*
 * Counts distinct lines by open addressing: slots hold entry numbers, and entries hold offsets
 * into an arena of line bytes. Add probes from the low bits of the hash and either raises a count
 * or, when capacity and budget allow, appends the bytes and the entry and fills the free slot it
 * found. Grow rebuilds the slots at twice the size in the spare mapping and swaps the two, leaving
 * entries and arena in place.
 */
#include "partition_dedupe/distinct_table.h"

#include <algorithm>
#include <cstring>

namespace brisk::partition {

namespace {

constexpr std::size_t kFirstSlots = 1024;

}  // namespace

namespace {

std::size_t EntriesFor(std::uint64_t budget, std::uint64_t maxLines, bool unbounded) {
    std::uint64_t lines = maxLines;
    if (!unbounded) {
        // An entry takes 32 bytes, so a budget of 131072 gives 4097 entries; the extra one leaves
        // room for the first line, which Add takes whatever the budget.
        lines = std::min<std::uint64_t>(lines, budget / sizeof(Distinct) + 1);
    }
    // Slots store index + 1 in 32 bits, which this cap keeps from overflowing.
    return static_cast<std::size_t>(std::min<std::uint64_t>(lines, UINT32_MAX - 1));
}

// Zeroed slots from `m`, grown first when too small.
std::uint32_t* Slots(MappedBytes& m, std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint32_t);
    if (m.size() < bytes) {
        m = MappedBytes(bytes);  // fresh zero pages
    } else {
        std::memset(m.data(), 0, bytes);
    }
    return m.as<std::uint32_t>();
}

}  // namespace

// entries_ is sized from capacity_, which must stay declared before it, since members are
// initialised in declaration order.
DistinctTable::DistinctTable(TableStorage& storage, std::uint64_t budget, std::uint64_t maxLines,
                             std::uint64_t maxBytes, bool unbounded)
    // Both are sized for the worst case and cost only what is touched.
    : storage_(storage),
      budget_(budget),
      unbounded_(unbounded),
      arena_(static_cast<std::size_t>(maxBytes), &storage.arena),
      capacity_(EntriesFor(budget, maxLines, unbounded)),
      entries_(capacity_ * sizeof(Distinct), &storage.entries) {
    slots_ = Slots(storage_.slots, kFirstSlots);
    mask_ = kFirstSlots - 1;
}

bool DistinctTable::Grow() {
    const std::size_t slots = (mask_ + 1) * 2;
    // Old and new slots exist together during the rebuild, so both count: going from 1024 to 2048
    // slots takes 3072 * 4 = 12288 bytes.
    const std::uint64_t during =
        arena_used_ + size_ * sizeof(Distinct) + (mask_ + 1 + slots) * sizeof(std::uint32_t);
    if (!unbounded_ && during > budget_) {
        return false;
    }
    std::uint32_t* to = Slots(storage_.spare, slots);
    const std::size_t mask = slots - 1;
    const Distinct* entries = begin();
    for (std::size_t i = 0; i < size_; ++i) {
        std::size_t at = entries[i].hash & mask;
        // The entries are already distinct, so a free slot is enough and no line is compared.
        while (to[at] != 0) {
            at = (at + 1) & mask;
        }
        to[at] = static_cast<std::uint32_t>(i + 1);
    }
    std::swap(storage_.slots, storage_.spare);
    slots_ = to;
    mask_ = mask;
    return true;
}

bool DistinctTable::Add(std::string_view line, std::uint32_t hash, std::uint64_t number,
                        std::uint64_t count) {
    std::uint32_t* slots = slots_;
    Distinct* entries = begin();
    std::size_t at = hash & mask_;
    while (slots[at] != 0) {
        Distinct& d = entries[slots[at] - 1];
        if (d.hash == hash && d.length == line.size() &&
            (line.empty() ||
             std::memcmp(arena_.data() + d.offset, line.data(), line.size()) == 0)) {
            d.count += count;
            return true;
        }
        at = (at + 1) & mask_;
    }
    if (size_ == capacity_) {
        return false;
    }
    // The first line skips this test.
    if (!unbounded_ && size_ > 0 &&
        arena_used_ + line.size() + (size_ + 1) * sizeof(Distinct) +
                (mask_ + 1) * sizeof(std::uint32_t) >
            budget_) {
        return false;
    }
    // At most half full, so that probes stay short.
    if ((size_ + 1) * 2 > mask_ + 1) {
        if (!Grow()) {
            return false;
        }
        slots = slots_;
        // Growing changed the mask, so the slot found earlier no longer applies.
        at = hash & mask_;
        while (slots[at] != 0) {
            at = (at + 1) & mask_;
        }
    }
    if (!line.empty()) {
        // Fits as long as the distinct lines total at most the maxBytes given to the constructor.
        std::memcpy(arena_.data() + arena_used_, line.data(), line.size());
    }
    entries[size_] =
        Distinct{number, count, arena_used_, static_cast<std::uint32_t>(line.size()), hash};
    arena_used_ += line.size();
    slots[at] = static_cast<std::uint32_t>(++size_);
    return true;
}

}  // namespace brisk::partition
