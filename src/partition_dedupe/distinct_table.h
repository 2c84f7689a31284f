// The in-memory table of one partition: each distinct line once, with the
// line number of its first occurrence and its number of occurrences, within
// a byte budget. Lines must be added in ascending line-number order (a
// partition's records are), so the first one added is the first occurrence
// and the entries stand in input order.
//
// Hand-written open addressing over 32-bit slots rather than a library map:
// the table must say exactly what it holds in bytes, keep each line's bytes
// in one arena without a per-line allocation, and give its entries back as a
// plain array to sort in place.
//
// Nor the in-memory engine's table (hash_dedupe/distinct_table.h) over the
// partition's records, although that would run:
//  - it needs every occurrence of the partition in memory as a record (12
//    bytes and the line), where this table streams the records from disk and
//    keeps the distinct lines only;
//  - its memory cannot be held to a budget: shards grow by a quarter inside
//    address space reserved for them, move to the heap when they outgrow it,
//    and the sort keeps a scratch array per thread; it can only be bounded
//    after the fact, never refuse a line the way Add does;
//  - it is built by all threads over one source, while the partitions are
//    already deduplicated one per thread;
//  - it takes its shard and home slot from the top bits of the hash, the
//    very bits that chose the partition: with the same hash every line of a
//    partition falls into one shard (40 partitions of 52k lines of wl50m took
//    9.3 s instead of 0.17 s), so it would need a hash of its own.
// Even with a hash of its own it was slower per partition in both orders
// and took more memory (bench/RESULTS.md, "Over the memory limit"). The line
// cutting is shared instead: LineSource finds line ends with the engine's
// LineEnds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "partition_dedupe/mapped_bytes.h"

namespace brisk::partition {

struct Distinct {
    std::uint64_t number;  // first occurrence
    std::uint64_t count;   // occurrences
    std::uint64_t offset;  // of its bytes in the arena
    std::uint32_t length;
    std::uint32_t hash;  // low bits of the line's hash, for the slots
};

// The buffers of a table, kept by a worker from one partition to the next
// so that their pages are faulted in once rather than once per partition
// (page faults of many threads at once serialise in the kernel).
struct TableStorage {
    MappedBytes arena;
    MappedBytes entries;
    MappedBytes slots;
    MappedBytes spare;  // the slots' next size while they grow
};

class DistinctTable {
  public:
    // Bytes held per distinct line besides its own bytes: the entry and, at
    // the table's lowest load, four slots.
    static constexpr std::size_t kCostPerLine = sizeof(Distinct) + 4 * sizeof(std::uint32_t);

    // A table for at most `maxLines` lines of `maxBytes` bytes in all that
    // keeps within `budget` bytes; `unbounded` ignores the budget (a partition
    // that cannot be split further).
    DistinctTable(TableStorage& storage, std::uint64_t budget, std::uint64_t maxLines,
                  std::uint64_t maxBytes, bool unbounded);

    // Counts `line` when present, else adds it. False, with nothing changed,
    // when adding it would pass the budget.
    bool Add(std::string_view line, std::uint32_t hash, std::uint64_t number, std::uint64_t count);

    Distinct* begin() const noexcept { return reinterpret_cast<Distinct*>(entries_.data()); }
    Distinct* end() const noexcept { return begin() + size_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view LineOf(const Distinct& d) const noexcept {
        return {arena_.data() + d.offset, d.length};
    }

  private:
    bool Grow();

    TableStorage& storage_;
    std::uint64_t budget_;
    bool unbounded_;
    ScratchBuffer arena_;
    std::uint64_t arena_used_ = 0;
    std::size_t capacity_ = 0;  // entries
    ScratchBuffer entries_;
    std::size_t size_ = 0;
    std::uint32_t* slots_ = nullptr;  // entry index + 1, 0 when free
    std::size_t mask_ = 0;
};

}  // namespace brisk::partition
