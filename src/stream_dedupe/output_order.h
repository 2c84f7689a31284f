// The order stage: distinct lines sorted for the output. An item is a sort
// key and its record; the key decides alone except between lines whose
// first 8 bytes rank the same (then the whole lines are compared through
// the rank table) and between equal counts (then the first positions).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "stream_dedupe/line_table.h"
#include "stream_dedupe/worker_pool.h"
#include "word_input/collation.h"

namespace brisk::stream {

// The ranks of a line's first 8 bytes, the first in the top byte; 0 after
// its end. Equal keys: equal first bytes, or one line a prefix of the other.
inline std::uint64_t RankedPrefix(std::string_view line, const RankTable& rank) noexcept {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(line.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
        key |= std::uint64_t{rank[static_cast<unsigned char>(line[i])]} << (56 - 8 * i);
    }
    return key;
}

struct Item {
    std::uint64_t key;
    const char* record;
};

enum class ItemOrder : std::uint8_t { Lines, Positions, Counts };

// The order of the items, for records of `layout`.
class ItemLess {
  public:
    ItemLess(ItemOrder order, const RecordLayout& layout, const RankTable& rank) noexcept
        : order_(order), layout_(layout), rank_(&rank) {}

    std::uint64_t KeyOf(const Record& r) const noexcept {
        switch (order_) {
            case ItemOrder::Lines:
                return RankedPrefix(r.Line(), *rank_);
            case ItemOrder::Positions:
                return r.Position();
            case ItemOrder::Counts:
                return ~r.Count();  // highest count first
        }
        return 0;
    }
    // -1, 0 or 1 as a sorts before, with or after b.
    int Compare(const Item& a, const Item& b) const noexcept {
        if (a.key != b.key) {
            return a.key < b.key ? -1 : 1;
        }
        switch (order_) {
            case ItemOrder::Lines:
                return CompareRanked(Record(a.record, layout_).Line(),
                                     Record(b.record, layout_).Line(), *rank_);
            case ItemOrder::Positions:
                return 0;
            case ItemOrder::Counts: {
                const std::uint64_t pa = Record(a.record, layout_).Position();
                const std::uint64_t pb = Record(b.record, layout_).Position();
                return pa < pb ? -1 : (pa > pb ? 1 : 0);
            }
        }
        return 0;
    }
    bool operator()(const Item& a, const Item& b) const noexcept {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        switch (order_) {
            case ItemOrder::Lines:
                return CompareRanked(Record(a.record, layout_).Line(),
                                     Record(b.record, layout_).Line(), *rank_) < 0;
            case ItemOrder::Positions:
                return false;
            case ItemOrder::Counts:
                return Record(a.record, layout_).Position() < Record(b.record, layout_).Position();
        }
        return false;
    }
    const RecordLayout& Layout() const noexcept { return layout_; }

  private:
    ItemOrder order_;
    RecordLayout layout_;
    const RankTable* rank_;
};

// Sorts items[0, n) on the workers: slices sorted side by side, then merged
// pairwise, the pairs of a round side by side. `scratch` holds n items.
void SortItems(WorkerPool& workers, Item* items, std::size_t n, Item* scratch,
               const ItemLess& less);

// The same order, for keys that spread over their range (prefixes of
// lines, positions): the items are spread into 2^16 buckets by the key's
// bits from `shift` up (key >> shift < 2^16), and the buckets sorted side by
// side; no step is left to one thread. The result is in `scratch`.
void SortItemsByBuckets(WorkerPool& workers, Item* items, std::size_t n, Item* scratch,
                        const ItemLess& less, unsigned shift);

}  // namespace brisk::stream
