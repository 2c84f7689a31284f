#include "partition_dedupe/distinct_table.h"

#include <algorithm>
#include <cstring>

namespace brisk::partition {

namespace {

constexpr std::size_t kFirstSlots = 1024;

}  // namespace

DistinctTable::DistinctTable(std::uint64_t budget, std::uint64_t maxLines, std::uint64_t maxBytes,
                             bool unbounded)
    : budget_(budget), unbounded_(unbounded) {
    // Both are sized for the worst case and cost only what is touched.
    arena_ = MappedBytes(static_cast<std::size_t>(maxBytes));
    std::uint64_t lines = maxLines;
    if (!unbounded) {
        lines = std::min<std::uint64_t>(lines, budget / sizeof(Distinct) + 1);
    }
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(lines, UINT32_MAX - 1));
    entries_ = MappedBytes(capacity_ * sizeof(Distinct));
    slots_ = MappedBytes(kFirstSlots * sizeof(std::uint32_t));
    mask_ = kFirstSlots - 1;
}

bool DistinctTable::Grow() {
    const std::size_t slots = (mask_ + 1) * 2;
    const std::uint64_t during =
        arena_used_ + size_ * sizeof(Distinct) + (mask_ + 1 + slots) * sizeof(std::uint32_t);
    if (!unbounded_ && during > budget_) {
        return false;
    }
    MappedBytes grown(slots * sizeof(std::uint32_t));
    auto* to = grown.as<std::uint32_t>();
    const std::size_t mask = slots - 1;
    const Distinct* entries = begin();
    for (std::size_t i = 0; i < size_; ++i) {
        std::size_t at = entries[i].hash & mask;
        while (to[at] != 0) {
            at = (at + 1) & mask;
        }
        to[at] = static_cast<std::uint32_t>(i + 1);
    }
    slots_ = std::move(grown);
    mask_ = mask;
    return true;
}

bool DistinctTable::Add(std::string_view line, std::uint32_t hash, std::uint64_t number,
                        std::uint64_t count) {
    auto* slots = slots_.as<std::uint32_t>();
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
        slots = slots_.as<std::uint32_t>();
        at = hash & mask_;
        while (slots[at] != 0) {
            at = (at + 1) & mask_;
        }
    }
    if (!line.empty()) {
        std::memcpy(arena_.data() + arena_used_, line.data(), line.size());
    }
    entries[size_] =
        Distinct{number, count, arena_used_, static_cast<std::uint32_t>(line.size()), hash};
    arena_used_ += line.size();
    slots[at] = static_cast<std::uint32_t>(++size_);
    return true;
}

}  // namespace brisk::partition
