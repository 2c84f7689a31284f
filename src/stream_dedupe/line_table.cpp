#include "stream_dedupe/line_table.h"

#include <algorithm>
#include <stdexcept>

namespace brisk::stream {

char* Arena::Append(std::size_t size, std::uint64_t& offset) {
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < size) {
        if (chunks_.size() >= kMaxChunks) {
            throw std::length_error("a partition of the table is full");
        }
        // A quarter of what is held, so that the unused end of the last
        // chunk stays a small share; a long line gets a chunk of its own.
        std::size_t next = std::clamp<std::size_t>(static_cast<std::size_t>(held_ / 4), kFirstChunk,
                                                   kLargestChunk);
        next = std::max(next, size);
        Chunk c;
        c.data = std::make_unique_for_overwrite<char[]>(next);
        c.size = next;
        chunks_.push_back(std::move(c));
        held_ += next;
    }
    Chunk& c = chunks_.back();
    offset = (std::uint64_t{chunks_.size() - 1} << 24) | c.used;
    char* at = c.data.get() + c.used;
    c.used += size;
    // A record never starts past the 24 bits of a place: the chunk is
    // closed once it reaches them.
    if (c.used >= kLargestChunk) {
        c.size = c.used;
    }
    return at;
}

LineTable::LineTable(unsigned partitionBits, const RecordLayout& layout, HashFunction hash)
    : bits_(std::min(partitionBits, 12U)),
      layout_(layout),
      hash_(hash),
      parts_(std::size_t{1} << bits_) {
    for (Partition& p : parts_) {
        Reset(p, kFirstSlots);
    }
}

void LineTable::Reset(Partition& p, std::size_t slots) {
    p.slots = std::make_unique<std::uint64_t[]>(slots);  // zeroed: every slot empty
    p.count = slots;
    p.growAt = slots * kLoadNumerator / kLoadDenominator;
}

void LineTable::Grow(Partition& p) {
    const std::uint64_t slots = p.count * kGrowthNumerator / kGrowthDenominator;
    auto grown = std::make_unique<std::uint64_t[]>(slots);
    // The old slots in order: their homes rise with their tags, so the new
    // slots fill almost in order too.
    for (std::uint64_t k = 0; k < p.count; ++k) {
        const std::uint64_t s = p.slots[k];
        if (s == 0) {
            continue;
        }
        std::uint64_t i = HomeOfTag(s >> 40, slots);
        while (grown[i] != 0) {
            i = i + 1 == slots ? 0 : i + 1;
        }
        grown[i] = s;
    }
    p.slots = std::move(grown);
    p.count = slots;
    p.growAt = slots * kLoadNumerator / kLoadDenominator;
}

std::uint64_t LineTable::Distinct() const noexcept {
    std::uint64_t n = 0;
    for (const Partition& p : parts_) {
        n += p.size;
    }
    return n;
}

std::uint64_t LineTable::HeldBytes(std::size_t partition) const noexcept {
    const Partition& p = parts_[partition];
    return (p.slots ? p.count * sizeof(std::uint64_t) : 0) + p.arena.HeldBytes();
}

std::uint64_t LineTable::HeldBytes() const noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        n += HeldBytes(i);
    }
    return n;
}

void LineTable::DropSlots() noexcept {
    for (Partition& p : parts_) {
        p.slots.reset();
        p.count = 0;
        p.growAt = 0;
    }
}

void LineTable::Clear(std::size_t partition) {
    Partition& p = parts_[partition];
    p.arena.Clear();
    p.size = 0;
    Reset(p, kFirstSlots);
}

}  // namespace brisk::stream
