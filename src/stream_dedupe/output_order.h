// The order stage: distinct lines sorted for the output. An item is a sort
// key and its record; the key decides alone except between lines whose
// first 8 bytes rank the same (then the whole lines are compared through
// the rank table) and between equal counts (then the first positions).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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

// RankedPrefix where every byte is its own rank (kByteRanks): a line of 8
// bytes or more is its first 8 read as one big-endian word.
inline std::uint64_t BytePrefix(std::string_view line) noexcept {
    if (line.size() < 8) {
        return RankedPrefix(line, kByteRanks);
    }
    std::uint64_t key;
    std::memcpy(&key, line.data(), 8);
    static_assert(std::endian::native == std::endian::little);
    return __builtin_bswap64(key);
}

struct Item {
    std::uint64_t key;
    const char* record;
};

enum class ItemOrder : std::uint8_t { Lines, Positions, Counts };

// The distinct counts of a set of records, ranked from the highest (0)
// down, so that a count and a position fit one sort key: by count, most
// lines have one of a few small counts, and the rank of a count takes the
// few bits that the set's distinct counts need, where the count itself
// would take all 64.
class CountRanks {
  public:
    // The counts of every record of the sources (forEach as for
    // SortRecordsInGroups), gathered on the workers.
    template <class ForEach>
    CountRanks(WorkerPool& workers, std::size_t sources, const ForEach& forEach);

    std::uint64_t RankOf(std::uint64_t count) const noexcept {
        if (count < kSmall) {
            return large_.size() + small_[count];
        }
        // The large counts, highest first.
        const auto at = std::lower_bound(large_.begin(), large_.end(), count,
                                         [](std::uint64_t a, std::uint64_t b) { return a > b; });
        return static_cast<std::uint64_t>(at - large_.begin());
    }
    // The bits of the highest rank.
    unsigned Bits() const noexcept {
        return static_cast<unsigned>(std::bit_width(distinct_ > 0 ? distinct_ - 1 : 0));
    }

  private:
    // Counts below this are ranked through a table (a 4-byte rank each);
    // those above, rare (a list of n lines holds fewer than n / kSmall),
    // through a search of a sorted list.
    static constexpr std::uint64_t kSmall = std::uint64_t{1} << 16;
    std::vector<std::uint32_t> small_;  // the distinct small counts above each
    std::vector<std::uint64_t> large_;  // the distinct large counts, highest first
    std::uint64_t distinct_ = 0;
};

// The order of the items, for records of `layout`.
class ItemLess {
  public:
    ItemLess(ItemOrder order, const RecordLayout& layout, const RankTable& rank) noexcept
        : order_(order), layout_(layout), rank_(&rank), bytes_(rank == kByteRanks) {}
    // By count, keyed by the rank of the count (`counts`) above the first
    // position (`positionBits` bits), when both fit 64 bits: the keys then
    // decide alone, and equal counts need no record.
    ItemLess(const RecordLayout& layout, const RankTable& rank, const CountRanks& counts,
             unsigned positionBits) noexcept
        : ItemLess(ItemOrder::Counts, layout, rank) {
        counts_ = &counts;
        positionBits_ = positionBits;
    }

    std::uint64_t KeyOf(const Record& r) const noexcept {
        switch (order_) {
            case ItemOrder::Lines:
                return bytes_ ? BytePrefix(r.Line()) : RankedPrefix(r.Line(), *rank_);
            case ItemOrder::Positions:
                return r.Position();
            case ItemOrder::Counts:
                // Highest count first.
                return counts_ != nullptr
                           ? (counts_->RankOf(r.Count()) << positionBits_) | r.Position()
                           : ~r.Count();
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
    // By line only: the ranks of the record's line from byte `offset` on, as
    // KeyOf ranks its first bytes (0 past its end). Between lines whose
    // bytes before `offset` rank the same, a lower key sorts first.
    bool Deepens() const noexcept { return order_ == ItemOrder::Lines; }
    std::uint64_t KeyAt(const char* record, std::size_t offset) const noexcept {
        const std::string_view line = Record(record, layout_).Line();
        if (offset >= line.size()) {
            return 0;
        }
        return bytes_ ? BytePrefix(line.substr(offset)) : RankedPrefix(line.substr(offset), *rank_);
    }

  private:
    ItemOrder order_;
    RecordLayout layout_;
    const RankTable* rank_;
    bool bytes_;  // every byte its own rank
    const CountRanks* counts_ = nullptr;
    unsigned positionBits_ = 0;
};

template <class ForEach>
CountRanks::CountRanks(WorkerPool& workers, std::size_t sources, const ForEach& forEach) {
    // Each worker marks the small counts it meets in a bit set of its own
    // and keeps the large ones; the sets are then joined.
    constexpr std::size_t kWordBits = 64;
    const unsigned w = workers.Count();
    struct alignas(64) Seen {
        std::vector<std::uint64_t> small;
        std::vector<std::uint64_t> large;
    };
    std::vector<Seen> seen(w);
    workers.Run([&](unsigned k) {
        std::vector<std::uint64_t> small(kSmall / kWordBits, 0);
        std::vector<std::uint64_t> large;
        for (std::size_t s = sources * k / w; s < sources * (k + 1) / w; ++s) {
            forEach(s, [&](const Record& r) {
                const std::uint64_t c = r.Count();
                if (c < kSmall) {
                    small[c / kWordBits] |= std::uint64_t{1} << (c % kWordBits);
                } else {
                    large.push_back(c);
                }
            });
        }
        std::sort(large.begin(), large.end(), std::greater<>());
        large.erase(std::unique(large.begin(), large.end()), large.end());
        seen[k].small = std::move(small);
        seen[k].large = std::move(large);
    });
    for (Seen& k : seen) {
        large_.insert(large_.end(), k.large.begin(), k.large.end());
        k.large = {};
    }
    std::sort(large_.begin(), large_.end(), std::greater<>());
    large_.erase(std::unique(large_.begin(), large_.end()), large_.end());
    std::vector<std::uint64_t>& met = seen[0].small;
    for (unsigned k = 1; k < w; ++k) {
        for (std::size_t i = 0; i < met.size(); ++i) {
            met[i] |= seen[k].small[i];
        }
    }
    small_.assign(kSmall, 0);
    std::uint32_t above = 0;  // distinct small counts above c
    for (std::uint64_t c = kSmall; c-- > 0;) {
        small_[c] = above;
        above += static_cast<std::uint32_t>((met[c / kWordBits] >> (c % kWordBits)) & 1);
    }
    distinct_ = large_.size() + above;
}

// Sorts items[0, n) in `less`'s order on the calling thread, with no
// scratch: an in-place radix sort (American flag) on the byte of the keys
// below their highest differing bit, again within each range it leaves, down
// to ranges of a few items, which an insertion sort finishes; a range whose
// keys are all equal goes to std::sort and the comparator (lines of the same
// first 8 bytes, equal counts). Word lists bunch in a few buckets of
// SortRecordsInGroups (thousands of items of a few first letters each),
// where a comparison sort took most of the phase; the radix passes read the
// keys in the items alone, never a record. Written here rather than taken
// from a library: the sort must stay in place (no scratch beside the items)
// and hand the ties of equal keys to the line comparison.
void SortBucket(Item* items, std::size_t n, const ItemLess& less);

// The bits of the bucket of an item's key, for n items sorted on `workers`
// workers by SortRecords: 0 (no buckets, one sort) for few items; else
// enough buckets to keep each small, but at most one per 8 * workers items,
// so that the workers' bucket counts (8 bytes each) cost at most one byte
// per item, and no more bits than the keys have.
inline unsigned BucketBits(std::size_t n, unsigned workers, unsigned keyBits) noexcept {
    constexpr std::size_t kFewest = std::size_t{1} << 14;
    constexpr unsigned kMostBits = 16;
    constexpr unsigned kFewestBits = 8;
    const std::size_t most = n / (8 * std::size_t{workers});
    if (n < kFewest || most < (std::size_t{1} << kFewestBits)) {
        return 0;
    }
    const auto bits = static_cast<unsigned>(std::bit_width(most) - 1);
    return std::min({bits, kMostBits, keyBits});
}

// The records of `sources` sources sorted in `less`'s order, in groups of
// consecutive buckets, so that the items of one group are held at a time:
// the records are counted by the bucket of their key (its `bits` =
// BucketBits highest bits below bit `keyBits`; every key < 2^keyBits), the
// buckets gathered into groups of at most `groupMost` items (a larger
// bucket alone), and for each group in turn every record of it is put in
// its bucket, the buckets are sorted side by side and emit(items, count)
// is called with the group in order. room(count) gives the storage of the
// largest group, once. forEach(s, f) calls f(record) for each record of
// source s; worker w takes sources [sources * w / W, sources * (w + 1) / W)
// in every pass, so its counts are its own. The order is total (distinct
// lines, distinct positions), so the result does not depend on the worker
// count, though the order within a bucket before its sort does.
// Preconditions: the sources hold n records in all; forEach may run on
// several workers at once for different sources; groupMost > 0.
template <class ForEach, class Room, class Emit>
void SortRecordsInGroups(WorkerPool& workers, std::size_t sources, const ForEach& forEach,
                         std::size_t n, const ItemLess& less, unsigned keyBits,
                         std::size_t groupMost, const Room& room, const Emit& emit) {
    if (n == 0) {
        return;
    }
    const unsigned w = workers.Count();
    const unsigned bits = BucketBits(n, w, keyBits);
    const auto first = [&](unsigned k) { return sources * k / w; };
    if (bits == 0) {
        Item* items = room(n);
        std::size_t at = 0;
        for (std::size_t s = 0; s < sources; ++s) {
            forEach(s, [&](const Record& r) { items[at++] = Item{less.KeyOf(r), r.data()}; });
        }
        SortBucket(items, n, less);
        emit(static_cast<const Item*>(items), n);
        return;
    }
    const std::size_t buckets = std::size_t{1} << bits;
    const unsigned shift = keyBits - bits;
    const auto bucketOf = [&](std::uint64_t key) {
        return static_cast<std::size_t>(key >> shift) & (buckets - 1);
    };
    // places[k * buckets + b]: worker k's count of bucket b, then the place
    // of its next item there, within the bucket's group.
    std::vector<std::size_t> places(std::size_t{w} * buckets, 0);
    workers.Run([&](unsigned k) {
        std::size_t* count = places.data() + std::size_t{k} * buckets;
        for (std::size_t s = first(k); s < first(k + 1); ++s) {
            forEach(s, [&](const Record& r) { ++count[bucketOf(less.KeyOf(r))]; });
        }
    });
    std::vector<std::size_t> groups;  // the first bucket of each group, then `buckets`
    std::size_t largest = 0;
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        std::size_t total = 0;
        for (std::size_t k = 0; k < w; ++k) {
            total += places[k * buckets + b];
        }
        if (b == 0 || (at > 0 && at + total > groupMost)) {
            groups.push_back(b);
            at = 0;
        }
        for (std::size_t k = 0; k < w; ++k) {
            const std::size_t count = places[k * buckets + b];
            places[k * buckets + b] = at;
            at += count;
        }
        largest = std::max(largest, at);
    }
    groups.push_back(buckets);
    Item* items = room(largest);
    // The last worker's places become the ends of the buckets.
    const std::size_t* ends = places.data() + std::size_t{w - 1} * buckets;
    // The buckets of a group are sorted in tasks of consecutive buckets, of
    // about an eighth of a worker's share of the group's items each (a larger
    // bucket alone), so that the few large buckets of a word list (its
    // common first letters) start early and end at about the same time.
    constexpr std::size_t kTasksPerWorker = 8;
    std::vector<std::size_t> tasks;  // the first bucket of each task, then hi
    for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
        const std::size_t lo = groups[g];
        const std::size_t hi = groups[g + 1];
        workers.Run([&](unsigned k) {
            std::size_t* place = places.data() + std::size_t{k} * buckets;
            for (std::size_t s = first(k); s < first(k + 1); ++s) {
                forEach(s, [&](const Record& r) {
                    const std::uint64_t key = less.KeyOf(r);
                    const std::size_t b = bucketOf(key);
                    if (b >= lo && b < hi) {
                        items[place[b]++] = Item{key, r.data()};
                    }
                });
            }
        });
        // (Never 0 tasks, as a pool has a worker at least; the static
        // analyser cannot see that through the pool.)
        const std::size_t tasksWanted = std::size_t{w} * kTasksPerWorker;
        const std::size_t taskItems =
            tasksWanted > 0 ? std::max<std::size_t>(1, ends[hi - 1] / tasksWanted) : 1;
        tasks.clear();
        for (std::size_t b = lo, taken = 0; b < hi; ++b) {
            const std::size_t from = b == lo ? 0 : ends[b - 1];
            if (b == lo || from - taken >= taskItems) {
                tasks.push_back(b);
                taken = from;
            }
        }
        tasks.push_back(hi);
        workers.ForEachIndex(tasks.size() - 1, [&](std::size_t t) {
            for (std::size_t b = tasks[t]; b < tasks[t + 1]; ++b) {
                const std::size_t from = b == lo ? 0 : ends[b - 1];
                if (ends[b] - from > 1) {
                    SortBucket(items + from, ends[b] - from, less);
                }
            }
        });
        emit(static_cast<const Item*>(items), ends[hi - 1]);
    }
}

// Fills items[0, n) with an item for every record and sorts them, with no
// scratch beside the items (SortRecordsInGroups, in one group).
template <class ForEach>
void SortRecords(WorkerPool& workers, std::size_t sources, const ForEach& forEach, Item* items,
                 std::size_t n, const ItemLess& less, unsigned keyBits) {
    SortRecordsInGroups(
        workers, sources, forEach, n, less, keyBits, std::max<std::size_t>(n, 1),
        [&](std::size_t) { return items; }, [](const Item*, std::size_t) {});
}

}  // namespace brisk::stream
