#include "stream_dedupe/line_table.h"

#include <algorithm>
#include <stdexcept>

namespace brisk::stream {

char* Arena::AppendInNewChunk(std::size_t size, std::uint64_t& offset) {
    if (chunks_.size() >= kMaxChunks) {
        throw std::length_error("a partition of the table is full");
    }
    // A share of what is held, so that the unused end of the last chunk
    // stays small; a long line gets a chunk of its own.
    std::size_t next = std::clamp<std::size_t>(static_cast<std::size_t>(held_ / kChunkShare),
                                               kFirstChunk, kLargestChunk);
    next = std::max(next, size);
    Chunk c;
    c.data = std::make_unique_for_overwrite<char[]>(next);
    c.size = next;
    chunks_.push_back(std::move(c));
    held_ += next;
    return Append(size, offset);  // the new chunk has room for it
}

std::uint64_t Arena::WorstGrowth(std::uint64_t bytes) const noexcept {
    const std::uint64_t room = chunks_.empty() ? 0 : chunks_.back().size - chunks_.back().used;
    if (bytes <= room) {
        return 0;
    }
    // The next chunk takes every record that the last one has no room for,
    // unless they pass its size. Then every chunk but the last is left with
    // less room than the record that follows it: the chunks hold at most
    // twice the records, and the last one.
    const auto next = [](std::uint64_t held) {
        return std::clamp<std::uint64_t>(held / kChunkShare, kFirstChunk, kLargestChunk);
    };
    if (bytes <= next(held_)) {
        return next(held_);
    }
    return 2 * bytes + std::max(next(held_ + 2 * bytes), bytes);
}

std::uint64_t LineTable::WorstGrowth(std::size_t partition, std::uint64_t lines,
                                     std::uint64_t bytes) const noexcept {
    if (lines == 0) {
        return 0;
    }
    const Partition& p = parts_[partition];
    const std::uint64_t slots = p.slots ? p.count : kFirstSlots;
    std::uint64_t grown = slots;
    std::uint64_t before = slots;  // the slots of the last growth, held beside the new
    while ((p.size + lines) > grown * kLoadNumerator / kLoadDenominator) {
        before = grown;
        grown = grown * kGrowthNumerator / kGrowthDenominator;
    }
    const std::uint64_t slotBytes =
        grown > slots ? (grown + before - slots) * sizeof(std::uint64_t) : 0;
    return slotBytes + p.arena.WorstGrowth(bytes);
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

std::uint64_t LineTable::ArenaBytes() const noexcept {
    std::uint64_t n = 0;
    for (const Partition& p : parts_) {
        n += p.arena.HeldBytes();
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

void LineTable::Release(std::size_t partition) noexcept {
    Partition& p = parts_[partition];
    p.arena.Clear();
    p.slots.reset();
    p.count = 0;
    p.size = 0;
    p.growAt = 0;
}

void LineTable::Reserve(std::size_t partition, std::uint64_t lines) {
    Partition& p = parts_[partition];
    const std::uint64_t slots =
        std::max<std::uint64_t>(kFirstSlots, lines * kLoadDenominator / kLoadNumerator + 1);
    if (p.size == 0 && slots > p.count) {
        Reset(p, static_cast<std::size_t>(slots));
    }
}

char* LineTable::Move(std::size_t partition, std::uint64_t slot, char* at, std::uint64_t count) {
    Partition& p = parts_[partition];
    const Record old(at, layout_);
    // The position and the head, then the count, then the line and its
    // written form, as they are but for the count's class.
    const std::size_t positionBytes = layout_.PositionBytes();
    const char* q = at + positionBytes;
    const std::uint64_t head = ReadVarint(q);
    const auto from = static_cast<unsigned>(head & 3);
    const auto prefixBytes = static_cast<std::size_t>(q - at);
    const char* rest = q + (std::size_t{1} << from);
    const std::size_t restBytes = old.Size() - static_cast<std::size_t>(rest - at);
    const unsigned to = layout_.ClassOf(count);
    std::uint64_t offset = 0;
    char* moved = p.arena.Append(prefixBytes + (std::size_t{1} << to) + restBytes, offset);
    std::memcpy(moved, at, positionBytes);
    char* w = PutVarint(moved + positionBytes, (head & ~std::uint64_t{3}) | to);
    StoreCount(w, to, count);
    std::memcpy(w + (std::size_t{1} << to), rest, restBytes);
    StoreCount(at + prefixBytes, from, 0);
    p.slots[slot] = (p.slots[slot] & ~kOffsetMask) | (offset + 1);
    return moved;
}

void LineTable::Widen(std::size_t partition, const RecordLayout& wider, std::uint64_t standIn) {
    Partition& p = parts_[partition];
    Arena widened;
    const std::size_t from = layout_.PositionBytes();
    const std::size_t to = wider.PositionBytes();
    for (std::uint64_t i = 0; p.slots && i < p.count; ++i) {
        const std::uint64_t s = p.slots[i];
        if (s == 0) {
            continue;
        }
        const char* at = p.arena.At((s & kOffsetMask) - 1);
        const std::size_t rest = Record(at, layout_).Size() - from;
        std::uint64_t offset = 0;
        char* w = widened.Append(to + rest, offset);
        StorePosition(
            w, static_cast<unsigned>(to),
            from == 0 && layout_.positions ? standIn++ : LoadPosition(at, layout_.positionBytes));
        std::memcpy(w + to, at + from, rest);
        p.slots[i] = (s & ~kOffsetMask) | (offset + 1);
    }
    p.arena = std::move(widened);
}

std::uint64_t LineTable::WidenedBytes(std::size_t partition,
                                      const RecordLayout& wider) const noexcept {
    std::uint64_t bytes = 0;
    ForEachRecord(partition, [&](const Record& r) { bytes += r.Size(); });
    return bytes + DistinctIn(partition) * (wider.PositionBytes() - layout_.PositionBytes());
}

void LineTable::Clear(std::size_t partition) {
    Partition& p = parts_[partition];
    p.arena.Clear();
    p.size = 0;
    Reset(p, kFirstSlots);
}

}  // namespace brisk::stream
