// The table stage: the distinct lines seen so far, in partitions by the top
// bits of each line's one hash (XXH3), so that the workers fill the
// partitions side by side without locks, each partition by one worker, its
// lines in position order.
//
// A partition is an open-addressing table of 8-byte slots, [24-bit tag |
// 40-bit arena offset + 1] (0 is empty), over an arena of records, one per
// distinct line, appended in the order the lines are first seen:
//
//   [first position, 4 to 8 bytes, when kept][head, varint]
//   [count, 1, 2, 4 or 8 bytes, when counting][the line's bytes]
//
// The head is the line's length; when counting, the length times 4 plus
// the class of the count's width (1 << class bytes). A count takes the
// fewest bytes that hold it, and the position (a byte offset into the
// inputs) the bytes of the table's layout, 4 until the inputs pass 4 GiB,
// when the table is rewritten wider (Widen): 8-byte fields made a record
// of a word list half as large again, and a fixed width keeps the
// position first and the line at a fixed place, as fast to read as
// before (a varint there slowed the sort by count by a sixth). A count that
// outgrows its bytes moves its record to the arena's end, wider, and leaves
// the old one dead (its count 0), which the arena's walk skips: at most
// three moves a line, and only for a line met 256 times and more. A table
// whose counts are marks of its caller's (wideCounts) keeps them in 8 bytes
// that never move.
//
// Only a line not seen before is copied, into the arena; nothing is
// allocated per line (the arena grows by chunks of an eighth of what it
// holds, up to 16 MiB). A copy of a known line costs a probe and, when
// counting, an increment. The tag is the next 24 bits of the hash below the
// partition's, and places the line's home slot too (HomeOfTag); another
// line's bytes are compared rarely, in a few probes in a thousand. The
// line's bytes are both its key and what is written, unless the
// layout is `written`: then the line is the key (folded in case, say) and
// the bytes written follow it in a field of their own,
//
//   ... [the key][length + 1, varint][the written bytes]
//
// where a length of 0 says that they are the key's.
//
// Every byte held is counted (HeldBytes), for the memory limit.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace brisk::stream {

// The 64-bit hash of a line. Tests replace it to force collisions.
using HashFunction = std::uint64_t (*)(std::string_view line);

inline std::uint64_t HashLine(std::string_view line) noexcept {
    return XXH3_64bits(line.data(), line.size());
}

inline std::size_t VarintSize(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline char* PutVarint(char* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

// A varint at p; p moves past it.
inline std::uint64_t ReadVarint(const char*& p) noexcept {
    std::uint64_t n = 0;
    unsigned shift = 0;
    for (;;) {
        const auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            return n;
        }
        shift += 7;
    }
}

// A position of 1 to 8 bytes, little end first; from 4 bytes up read and
// written as two overlapping 4-byte words: no byte outside the field is
// touched. (A run starts at 4 bytes; tests start narrower.)
inline std::uint64_t LoadPosition(const char* p, unsigned bytes) noexcept {
    if (bytes < 4) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        }
        return v;
    }
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + bytes - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (bytes - 4)));
}
inline void StorePosition(char* p, unsigned bytes, std::uint64_t position) noexcept {
    if (bytes < 4) {
        for (unsigned i = 0; i < bytes; ++i) {
            p[i] = static_cast<char>(position >> (8 * i));
        }
        return;
    }
    const auto hi = static_cast<std::uint32_t>(position >> (8 * (bytes - 4)));
    const auto lo = static_cast<std::uint32_t>(position);
    std::memcpy(p + bytes - 4, &hi, 4);
    std::memcpy(p, &lo, 4);
}
// The positions of a run's first 4 GiB.
constexpr unsigned kFirstPositionBytes = 4;

// The width class of a count (its bytes are 1 << class), the most a class
// holds, and a count's bytes of a class, little end first as loaded.
constexpr unsigned kWidestCount = 3;
inline unsigned CountClassOf(std::uint64_t count) noexcept {
    return count <= 0xFF ? 0 : count <= 0xFFFF ? 1 : count <= 0xFFFFFFFF ? 2 : kWidestCount;
}
inline std::uint64_t MostOfCountClass(unsigned c) noexcept {
    return c == kWidestCount ? UINT64_MAX : (std::uint64_t{1} << (8U << c)) - 1;
}
inline std::uint64_t LoadCount(const char* p, unsigned c) noexcept {
    switch (c) {
        case 0:
            return static_cast<unsigned char>(*p);
        case 1: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 2: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
}
inline void StoreCount(char* p, unsigned c, std::uint64_t count) noexcept {
    switch (c) {
        case 0:
            *p = static_cast<char>(count);
            return;
        case 1: {
            const auto v = static_cast<std::uint16_t>(count);
            std::memcpy(p, &v, 2);
            return;
        }
        case 2: {
            const auto v = static_cast<std::uint32_t>(count);
            std::memcpy(p, &v, 4);
            return;
        }
        default:
            std::memcpy(p, &count, 8);
            return;
    }
}

// What a record keeps besides the line.
struct RecordLayout {
    bool counts = false;
    bool positions = false;
    bool written = false;  // the bytes written are kept apart from the key
    // Counts in 8 bytes that never move, which the caller may set in place
    // (LineTable::SetCount), as marks of its own.
    bool wideCounts = false;
    // The bytes of a position, 1 to 8.
    std::uint8_t positionBytes = 8;

    std::size_t PositionBytes() const noexcept { return positions ? positionBytes : 0; }
    // A record is the line's length and the line, nothing else.
    bool Plain() const noexcept { return !counts && !written && PositionBytes() == 0; }
    // Counts that move as they grow, and no written form.
    bool CountedOnly() const noexcept { return counts && !written && !wideCounts; }
    // The highest position the layout holds.
    std::uint64_t MostPosition() const noexcept {
        return positionBytes >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * positionBytes)) - 1;
    }
    // This layout with positions wide enough for `end`, never narrower.
    RecordLayout WideEnoughFor(std::uint64_t end) const noexcept {
        RecordLayout wider = *this;
        while (end > wider.MostPosition()) {
            ++wider.positionBytes;
        }
        return wider;
    }

    // The head of a line of `length` bytes.
    std::uint64_t HeadOf(std::uint64_t length, unsigned countClass) const noexcept {
        return counts ? (length << 2) | countClass : length;
    }
    std::size_t HeadBytes(std::uint64_t length) const noexcept {
        return VarintSize(HeadOf(length, 0));
    }
    unsigned ClassOf(std::uint64_t count) const noexcept {
        return wideCounts ? kWidestCount : CountClassOf(count);
    }
    // The most bytes the count and the position of a record take, for counts
    // up to `countMost`.
    std::size_t MostFieldBytes(std::uint64_t countMost) const noexcept {
        return (counts ? std::size_t{1} << ClassOf(countMost) : 0) + PositionBytes();
    }
};

// The most bytes a record takes before its line (position, head, count).
constexpr std::size_t kMostRecordPrefix = 8 + 10 + 8;

// A record of the arena, or of a run read back.
class Record {
  public:
    Record() = default;
    Record(const char* at, const RecordLayout& layout) noexcept : at_(at), layout_(layout) {}

    std::uint64_t Count() const noexcept {
        if (!layout_.counts) {
            return 1;
        }
        const char* p = at_ + layout_.PositionBytes();
        const std::uint64_t head = ReadVarint(p);
        return LoadCount(p, static_cast<unsigned>(head & 3));
    }
    std::uint64_t Position() const noexcept {
        return layout_.positions ? LoadPosition(at_, layout_.positionBytes) : 0;
    }
    std::string_view Line() const noexcept {
        const char* p = at_ + layout_.PositionBytes();
        std::uint64_t n = ReadVarint(p);
        if (layout_.counts) {
            p += std::size_t{1} << (n & 3);
            n >>= 2;
        }
        return {p, static_cast<std::size_t>(n)};
    }
    // What is written of the line: the key itself, unless the layout keeps
    // the written bytes apart.
    std::string_view Written() const noexcept {
        const std::string_view key = Line();
        if (!layout_.written) {
            return key;
        }
        const char* p = key.data() + key.size();
        const std::uint64_t n = ReadVarint(p);
        return n == 0 ? key : std::string_view(p, static_cast<std::size_t>(n - 1));
    }
    // The bytes of the whole record.
    std::size_t Size() const noexcept {
        const std::string_view l = Line();
        const char* end = l.data() + l.size();
        if (layout_.written) {
            const std::uint64_t n = ReadVarint(end);
            end += n == 0 ? 0 : n - 1;
        }
        return static_cast<std::size_t>(end - at_);
    }
    // A record left behind when its count moved it (never with wideCounts).
    bool Dead() const noexcept { return layout_.counts && !layout_.wideCounts && Count() == 0; }
    const char* data() const noexcept { return at_; }

  private:
    const char* at_ = nullptr;
    RecordLayout layout_;
};

// The bytes of a record before its line, and the line's length, read from
// the first `available` bytes of the record; false when they end before
// (a record cut short, or bytes that are no record).
inline bool ReadRecordPrefix(const char* at, std::size_t available, const RecordLayout& layout,
                             std::size_t& prefix, std::uint64_t& length) noexcept {
    std::size_t i = layout.PositionBytes();
    const auto varint = [&](std::uint64_t& v) {
        v = 0;
        for (unsigned shift = 0; i < available && shift < 64; shift += 7) {
            const auto b = static_cast<unsigned char>(at[i++]);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) {
                return true;
            }
        }
        return false;
    };
    std::uint64_t head = 0;
    if (!varint(head)) {
        return false;
    }
    length = head;
    if (layout.counts) {
        i += std::size_t{1} << (head & 3);
        length = head >> 2;
    }
    prefix = i;
    return i <= available;
}

// Whether n bytes at a and b are equal; reads no byte outside them. Inline
// for the short lines of word lists, where a library call costs more than
// the comparison.
inline bool SameBytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto load8 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    const auto load4 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n > 32) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) {
                return false;
            }
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Writes a whole record at `p` (RecordSize bytes); returns its end. For a
// `written` layout, `written` is what is written of the line when that
// differs from the line; null data when it is the line itself.
inline char* PutRecord(char* p, const RecordLayout& layout, std::string_view line,
                       std::uint64_t count, std::uint64_t position,
                       std::string_view written = {}) noexcept {
    const unsigned c = layout.ClassOf(count);
    if (layout.positions) {
        StorePosition(p, layout.positionBytes, position);
        p += layout.positionBytes;
    }
    p = PutVarint(p, layout.HeadOf(line.size(), c));
    if (layout.counts) {
        StoreCount(p, c, count);
        p += std::size_t{1} << c;
    }
    if (!line.empty()) {
        std::memcpy(p, line.data(), line.size());
    }
    p += line.size();
    if (layout.written) {
        const bool own = written.data() != nullptr;
        p = PutVarint(p, own ? written.size() + 1 : 0);
        if (own && !written.empty()) {
            std::memcpy(p, written.data(), written.size());
            p += written.size();
        }
    }
    return p;
}

inline std::size_t RecordSize(const RecordLayout& layout, std::size_t length, std::uint64_t count,
                              std::string_view written = {}) noexcept {
    std::size_t size = layout.HeadBytes(length) + length + layout.PositionBytes();
    if (layout.counts) {
        size += std::size_t{1} << layout.ClassOf(count);
    }
    if (layout.written) {
        const bool own = written.data() != nullptr;
        size += own ? VarintSize(written.size() + 1) + written.size() : 1;
    }
    return size;
}

// Records appended in chunks; an offset is [16-bit chunk | 24-bit place].
class Arena {
  public:
    static constexpr std::size_t kFirstChunk = 4096;
    static constexpr std::size_t kLargestChunk = std::size_t{1} << 24;
    static constexpr std::size_t kMaxChunks = std::size_t{1} << 16;
    // A new chunk is this share of what the arena holds: the last chunk's
    // unused end, half of it on average, stays some 5 % of the records (a
    // quarter left 6 to 10 %, 4 MB of a 60 MB table).
    static constexpr std::size_t kChunkShare = 8;

    // Room for `size` bytes; sets `offset`. Throws std::length_error when
    // the partition holds more than its chunks can address.
    char* Append(std::size_t size, std::uint64_t& offset) {
        // Inline while the last chunk has room (all but a few records).
        if (!chunks_.empty()) [[likely]] {
            Chunk& c = chunks_.back();
            if (c.size - c.used >= size) [[likely]] {
                offset = (std::uint64_t{chunks_.size() - 1} << 24) | c.used;
                char* at = c.data.get() + c.used;
                c.used += size;
                // A record never starts past the 24 bits of a place: the
                // chunk is closed once it reaches them.
                if (c.used >= kLargestChunk) {
                    c.size = c.used;
                }
                return at;
            }
        }
        return AppendInNewChunk(size, offset);
    }
    const char* At(std::uint64_t offset) const noexcept {
        return chunks_[offset >> 24].data.get() + (offset & 0xFFFFFF);
    }
    std::uint64_t HeldBytes() const noexcept { return held_; }
    // The most HeldBytes may grow by while records of `bytes` bytes in all
    // are appended.
    std::uint64_t WorstGrowth(std::uint64_t bytes) const noexcept;
    void Clear() noexcept {
        chunks_.clear();
        held_ = 0;
    }
    // Calls f(offset, record) for every live record, in the order appended.
    template <class F>
    void ForEach(const RecordLayout& layout, F&& f) const {
        const bool plain = layout.Plain();
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const Chunk& chunk = chunks_[c];
            if (plain) {
                // The length and the line: never dead, its end read once.
                for (std::size_t at = 0; at < chunk.used;) {
                    const char* record = chunk.data.get() + at;
                    const char* line = record;
                    const std::uint64_t n = ReadVarint(line);
                    f((std::uint64_t{c} << 24) | at, Record(record, layout));
                    at = static_cast<std::size_t>(line - chunk.data.get()) + n;
                }
                continue;
            }
            for (std::size_t at = 0; at < chunk.used;) {
                const Record r(chunk.data.get() + at, layout);
                if (!r.Dead()) {
                    f((std::uint64_t{c} << 24) | at, r);
                }
                at += r.Size();
            }
        }
    }

  private:
    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    // Append, once the last chunk has no room for `size` bytes.
    char* AppendInNewChunk(std::size_t size, std::uint64_t& offset);
    std::vector<Chunk> chunks_;
    std::uint64_t held_ = 0;
};

class LineTable {
  public:
    // 2^partitionBits partitions (at most 2^12).
    LineTable(unsigned partitionBits, const RecordLayout& layout, HashFunction hash = nullptr);

    unsigned PartitionBits() const noexcept { return bits_; }
    std::size_t Partitions() const noexcept { return parts_.size(); }
    const RecordLayout& Layout() const noexcept { return layout_; }

    std::uint64_t Hash(std::string_view line) const noexcept {
        return hash_ != nullptr ? hash_(line) : HashLine(line);
    }
    std::size_t PartitionOf(std::uint64_t h) const noexcept {
        return bits_ == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bits_));
    }

    // The slot a line of hash h is looked for at first, and the one `reach`
    // slots on (the last, past the end), for prefetching.
    struct HomeSlots {
        const std::uint64_t* home;
        const std::uint64_t* reach;
    };
    HomeSlots HomeOf(std::size_t partition, std::uint64_t h, std::uint64_t reach) const noexcept {
        const Partition& p = parts_[partition];
        const std::uint64_t i = HomeOfTag(TagOf(h), p.count);
        return {p.slots.get() + i, p.slots.get() + std::min(i + reach, p.count - 1)};
    }

    // The record that the home slot of hash h names, or null, for the
    // caller to prefetch (the slot itself should be cached by then: HomeOf,
    // some lines before). The prefetch is the caller's: GCC takes a void
    // function that only prefetches for pure, and drops every call to it.
    const char* HomeRecord(std::size_t partition, std::uint64_t h) const noexcept {
        const Partition& p = parts_[partition];
        const std::uint64_t s = p.slots[HomeOfTag(TagOf(h), p.count)];
        return s != 0 ? p.arena.At((s & kOffsetMask) - 1) : nullptr;
    }

    // Enters one occurrence of `line` (hash h, of partition `partition`) at
    // `position`: true when the line is new. Positions must rise within a
    // partition; one thread per partition at a time.
    // `written`: what is written of the line, for a `written` layout, when
    // that differs from the line (the key); kept only with a new line.
    bool Insert(std::size_t partition, std::uint64_t h, std::string_view line,
                std::uint64_t position, std::string_view written = {}) {
        bool added = false;
        std::uint64_t slot = 0;
        char* at = Probe<true>(partition, h, line, 1, position, added, written, slot);
        if (!added && layout_.counts) {
            AddCount(partition, slot, at, 1);
        }
        return added;
    }
    // Insert for a layout whose records are the line alone, after its
    // length (no count, position or written form; Layout().Plain()): the
    // probe of every line of a run without counts or positions, with none
    // of the layout's fields looked at on the way. 13 % fewer instructions
    // than Insert on wl10m -k at -j 1, 0.90 times its time on 15 threads
    // and at -j 1, 0.93 alphabetised.
    bool InsertPlain(std::size_t partition, std::uint64_t h, std::string_view line) {
        Partition& p = parts_[partition];
        const std::uint64_t tag = TagOf(h);
        for (std::uint64_t i = HomeOfTag(tag, p.count);; i = i + 1 == p.count ? 0 : i + 1) {
            const std::uint64_t s = p.slots[i];
            if (s == 0) {
                std::uint64_t offset = 0;
                char* at = p.arena.Append(VarintSize(line.size()) + line.size(), offset);
                at = PutVarint(at, line.size());
                std::memcpy(at, line.data(), line.size());
                p.slots[i] = (tag << 40) | (offset + 1);
                if (++p.size > p.growAt) {
                    Grow(p);
                }
                return true;
            }
            if ((s >> 40) != tag) {
                continue;
            }
            const char* q = p.arena.At((s & kOffsetMask) - 1);
            if (ReadVarint(q) == line.size() && SameBytes(q, line.data(), line.size())) {
                return false;
            }
        }
    }
    // Insert for a counting layout whose records keep no written form and
    // whose counts move as they grow (Layout().CountedOnly(): -c, --by-count,
    // the keep rules): as Insert, with the position's bytes read once and
    // the count's usual case, a 1-byte count below 255, added in place.
    // 0.93 times the time of wl10m, leaks10m and wl100m -c.
    bool InsertCounted(std::size_t partition, std::uint64_t h, std::string_view line,
                       std::uint64_t position) {
        Partition& p = parts_[partition];
        const std::size_t positionBytes = layout_.PositionBytes();
        const std::uint64_t tag = TagOf(h);
        for (std::uint64_t i = HomeOfTag(tag, p.count);; i = i + 1 == p.count ? 0 : i + 1) {
            const std::uint64_t s = p.slots[i];
            if (s == 0) {
                // [position][length * 4, class 0][count 1][line]
                const std::uint64_t head = std::uint64_t{line.size()} << 2;
                std::uint64_t offset = 0;
                char* at =
                    p.arena.Append(positionBytes + VarintSize(head) + 1 + line.size(), offset);
                if (positionBytes != 0) {
                    StorePosition(at, static_cast<unsigned>(positionBytes), position);
                }
                char* w = PutVarint(at + positionBytes, head);
                *w++ = 1;
                std::memcpy(w, line.data(), line.size());
                p.slots[i] = (tag << 40) | (offset + 1);
                if (++p.size > p.growAt) {
                    Grow(p);
                }
                return true;
            }
            if ((s >> 40) != tag) {
                continue;
            }
            char* at = const_cast<char*>(p.arena.At((s & kOffsetMask) - 1));
            const char* q = at + positionBytes;
            const std::uint64_t head = ReadVarint(q);
            const auto c = static_cast<unsigned>(head & 3);
            if ((head >> 2) == line.size() &&
                SameBytes(q + (std::size_t{1} << c), line.data(), line.size())) {
                char* field = at + (q - at);
                if (c == 0 && static_cast<unsigned char>(*field) != 0xFF) {
                    *field = static_cast<char>(static_cast<unsigned char>(*field) + 1);
                } else {
                    AddCount(partition, i, at, 1);
                }
                return false;
            }
        }
    }
    // The record of `line`, or null. Any thread, while no partition changes.
    const char* Find(std::size_t partition, std::uint64_t h, std::string_view line) const {
        bool added = false;
        std::uint64_t slot = 0;
        return const_cast<LineTable*>(this)->Probe<false>(partition, h, line, 0, 0, added, {},
                                                          slot);
    }
    // Enters a record of another table with this one's layout (read back
    // from a spilled run): a new line takes its count, position and written
    // form; a known one adds its count. Records of a line must come in
    // position order, so that the first entered is the first occurrence.
    char* Combine(std::size_t partition, std::uint64_t h, const Record& r, bool& added) {
        const std::string_view line = r.Line();
        const std::string_view written = r.Written();
        const bool own = written.data() != line.data();
        std::uint64_t slot = 0;
        char* at = Probe<true>(partition, h, line, r.Count(), r.Position(), added,
                               own ? written : std::string_view(), slot);
        if (!added && layout_.counts) {
            at = AddCount(partition, slot, at, r.Count());
        }
        return at;
    }
    // The record of `line`, entered with `count` when new (then `added`).
    char* FindOrAdd(std::size_t partition, std::uint64_t h, std::string_view line,
                    std::uint64_t count, bool& added) {
        std::uint64_t slot = 0;
        return Probe<true>(partition, h, line, count, 0, added, {}, slot);
    }
    // The count of a record of a counting table without positions.
    static std::uint64_t CountAt(const char* record) noexcept {
        const std::uint64_t head = ReadVarint(record);
        return LoadCount(record, static_cast<unsigned>(head & 3));
    }
    // Sets the count of a record of a table with wideCounts and without
    // positions, which a caller
    // may use for marks of its own.
    static void SetCount(char* record, std::uint64_t c) noexcept {
        const char* p = record;
        (void)ReadVarint(p);
        StoreCount(record + (p - record), kWidestCount, c);
    }

    std::uint64_t Distinct() const noexcept;
    // Every byte the partitions hold. Not while partitions change.
    std::uint64_t HeldBytes() const noexcept;
    std::uint64_t HeldBytes(std::size_t partition) const noexcept;
    std::uint64_t DistinctIn(std::size_t partition) const noexcept {
        return parts_[partition].size;
    }
    // The most a partition may take beyond HeldBytes(partition), at any
    // moment, while `lines` new lines of `bytes` record bytes in all enter
    // it: new chunks, and the slots grown (the old ones beside the new
    // while they are copied).
    std::uint64_t WorstGrowth(std::size_t partition, std::uint64_t lines,
                              std::uint64_t bytes) const noexcept;

    // Calls f(tag, record) for each distinct line of a partition, in the
    // order of its slots; the tag is the 24 bits of the line's hash below the
    // partition's.
    template <class F>
    void ForEachSlot(std::size_t partition, F&& f) const {
        const Partition& p = parts_[partition];
        for (std::uint64_t i = 0; p.slots && i < p.count; ++i) {
            const std::uint64_t s = p.slots[i];
            if (s != 0) {
                f(s >> 40, p.arena.At((s & kOffsetMask) - 1));
            }
        }
    }
    // Calls f(record) for each distinct line of a partition, in the order
    // they were appended: of their first occurrences, but for the records
    // that a count moved, or all of them once widened.
    template <class F>
    void ForEachRecord(std::size_t partition, F&& f) const {
        parts_[partition].arena.ForEach(layout_, [&](std::uint64_t, const Record& r) { f(r); });
    }

    // Rewrites a partition's records in `wider`, this layout with wider
    // positions; once every partition is, SetLayout(wider). The new records
    // are appended in the order of the slots; the old ones freed at the end.
    // Records without a position (a layout of 0 position bytes) take
    // `standIn` up, in the order of the slots.
    void Widen(std::size_t partition, const RecordLayout& wider, std::uint64_t standIn = 0);
    void SetLayout(const RecordLayout& layout) noexcept { layout_ = layout; }
    // The bytes of a partition's live records in `wider`: the most that
    // Widen appends.
    std::uint64_t WidenedBytes(std::size_t partition, const RecordLayout& wider) const noexcept;

    // Empties a partition (its lines were spilled).
    void Clear(std::size_t partition);
    // Gives an empty partition the slots that `lines` lines need, so that
    // it need not double them on the way.
    void Reserve(std::size_t partition, std::uint64_t lines);
    // Gives back every partition's slots once no line is entered or looked
    // up any more: the records stay, for the output.
    void DropSlots() noexcept;
    // Gives back all that a partition holds, its slots and its records, once
    // the run is done with it: the table is then only to be destroyed.
    void Release(std::size_t partition) noexcept;
    // The bytes of the records alone, without the slots.
    std::uint64_t ArenaBytes() const noexcept;

    // The slots of an empty partition.
    static constexpr std::size_t kFirstSlots = 64;

  private:
    static constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << 40) - 1;
    // A partition grows its slots by half when they are 8/10 full, so that
    // they stay 53 to 80 % full (doubling at 7/10 left them 35 to 70 % full,
    // up to 23 bytes a line); the tags keep the longer probes of linear
    // probing within a cache line or two, most of them without a record.
    static constexpr std::uint64_t kLoadNumerator = 8;
    static constexpr std::uint64_t kLoadDenominator = 10;
    static constexpr std::uint64_t kGrowthNumerator = 3;
    static constexpr std::uint64_t kGrowthDenominator = 2;
    static constexpr unsigned kTagBits = 24;

    // The home of a line among `slots` (any count, not only powers of 2): its
    // tag scaled to the slots. The slots thus hold their lines in the order
    // of their tags, and a partition grows from its slots alone, without
    // reading a record. Lines of one home share the tag's top bits, so a
    // probe meets a line of its own tag once in 2^24 / slots per home
    // rather than once in 2^24: a record compared in vain now and then
    // (beyond 2^24 slots, a partition of some 13M lines, every line of a
    // home has its tag: still right, with more records compared).
    static std::uint64_t HomeOfTag(std::uint64_t tag, std::uint64_t slots) noexcept {
        return (tag * slots) >> kTagBits;
    }

    struct Partition {
        std::unique_ptr<std::uint64_t[]> slots;
        std::uint64_t count = 0;  // of slots
        std::uint64_t size = 0;
        std::uint64_t growAt = 0;
        Arena arena;
    };

    // The record of `line`, found or (kAdd) added; `slot` is set to the
    // slot that names it.
    template <bool kAdd>
    char* Probe(std::size_t partition, std::uint64_t h, std::string_view line, std::uint64_t count,
                std::uint64_t position, bool& added, std::string_view written, std::uint64_t& slot);
    // Adds n to the count of the record `at`, named by `slot`: in place while
    // the count's bytes hold it, else by moving the record (Move). Returns
    // where the record is.
    char* AddCount(std::size_t partition, std::uint64_t slot, char* at, std::uint64_t n) {
        const char* p = at + layout_.PositionBytes();
        const auto c = static_cast<unsigned>(ReadVarint(p) & 3);
        char* field = at + (p - at);
        // Most lines of a word list are met a few times: a 1-byte count.
        if (c == 0 && n == 1 && static_cast<unsigned char>(*field) != 0xFF) {
            *field = static_cast<char>(static_cast<unsigned char>(*field) + 1);
            return at;
        }
        const std::uint64_t count = LoadCount(field, c) + n;
        if (count <= MostOfCountClass(c)) {
            StoreCount(field, c, count);
            return at;
        }
        return Move(partition, slot, at, count);
    }
    // Copies the record `at` to the arena's end with the wider count
    // `count`, points its slot there and leaves the old record dead.
    char* Move(std::size_t partition, std::uint64_t slot, char* at, std::uint64_t count);
    std::uint64_t TagOf(std::uint64_t h) const noexcept { return (h >> (40 - bits_)) & 0xFFFFFF; }
    void Reset(Partition& p, std::size_t slots);
    void Grow(Partition& p);

    unsigned bits_;
    RecordLayout layout_;
    HashFunction hash_;
    std::vector<Partition> parts_;
};

// ---------------------------------------------------------------------------

template <bool kAdd>
char* LineTable::Probe(std::size_t partition, std::uint64_t h, std::string_view line,
                       std::uint64_t count, std::uint64_t position, bool& added,
                       std::string_view written, std::uint64_t& slot) {
    Partition& p = parts_[partition];
    const std::uint64_t tag = TagOf(h);
    for (std::uint64_t i = HomeOfTag(tag, p.count);; i = i + 1 == p.count ? 0 : i + 1) {
        const std::uint64_t s = p.slots[i];
        if (s == 0) {
            if constexpr (!kAdd) {
                return nullptr;
            } else {
                std::uint64_t offset = 0;
                char* at = p.arena.Append(RecordSize(layout_, line.size(), count, written), offset);
                PutRecord(at, layout_, line, count, position, written);
                p.slots[i] = (tag << 40) | (offset + 1);
                slot = i;
                added = true;
                if (++p.size > p.growAt) {
                    Grow(p);
                }
                return at;
            }
        }
        if ((s >> 40) != tag) {
            continue;
        }
        char* at = const_cast<char*>(p.arena.At((s & kOffsetMask) - 1));
        const std::string_view known = Record(at, layout_).Line();
        if (known.size() == line.size() && SameBytes(known.data(), line.data(), line.size())) {
            slot = i;
            return at;
        }
    }
}

}  // namespace brisk::stream
