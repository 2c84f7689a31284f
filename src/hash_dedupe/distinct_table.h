// The distinct lines of a line source (line_source.h), found by hashing.
//
// Build() cuts every block of the source, hashes each line once (XXH3) and
// keeps, for each distinct line, the position of its first occurrence (the
// lowest position: blocks are cut by several threads at once, and an equal
// line found later at a lower position takes the entry over, so the result
// never depends on the thread count or on timing). Optionally it counts the
// occurrences of each distinct line.
//
// The table is split into shards by the top bits of the hash, each with its
// own lock. A shard is an array of 8-byte entries, [24-bit tag | 40-bit
// position + 1] (0 is an empty slot), kept in ascending tag order with each
// entry at or after its home slot (tag * capacity >> 24) and no empty slot
// between: a lookup starts at the home and stops at the first larger tag or
// empty slot, and the shard can be filled to a high load. The tag is the
// next 24 bits of the hash, so an entry of another line is compared byte for
// byte only once in 2^24 probes. Copies of known lines (most lines of a
// list) are found without the lock: a shard's version tells a reader whether
// it changed meanwhile. A line whose shard is locked waits in a queue of its
// thread and enters later, so that no thread waits for one that the system
// has preempted. Shards grow by a quarter in place, in address space
// reserved for them up front (reservation.h), so that memory follows the
// number of distinct lines, not the number of lines; a shard that outgrows
// its reservation moves to the heap. Nothing is allocated per line.
//
// After Build():
//  - Find(line) looks a line up (any thread, no writes meanwhile), and the
//    per-entry marks (EnableMarks, AddMarks, MarksOf) let a caller tag
//    distinct lines, for example those that occur in another list;
//  - ForEachDistinct visits every distinct line;
//  - Collect() moves the distinct entries into a DistinctList, in the order
//    of first occurrence or in the order of a rank table (collation.h: byte
//    order, or the code page's), leaving out those that `keep` refuses. Collect consumes the
//    table: its memory is given back as the list fills.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "hash_dedupe/line_source.h"
#include "hash_dedupe/reservation.h"
#include "hash_dedupe/workers.h"
#include "word_input/code_page.h"

namespace brisk::hash_dedupe {

// The 64-bit hash of a line. Tests replace it to force collisions.
using HashFunction = std::uint64_t (*)(std::string_view line);

inline std::uint64_t HashLine(std::string_view line) noexcept {
    return XXH3_64bits(line.data(), line.size());
}

struct TableOptions {
    bool counts = false;          // keep the number of occurrences of each distinct line
    HashFunction hash = nullptr;  // nullptr: HashLine
    // The order of Order::Codes: byte order (kByteRanks) or the code page's.
    const RankTable* ranks = &kCodePageRanks;
};

enum class Order {
    FirstOccurrence,  // ascending position: the input order of first occurrences
    Codes,            // ascending order of the lines' byte ranks (TableOptions::ranks)
};

// A distinct line of a DistinctList: its first position, its count (1 when
// the table did not count).
struct DistinctEntry {
    std::uint64_t position;
    std::uint64_t count;
};

// The distinct lines of a run in their output order.
class DistinctList {
  public:
    DistinctList() = default;
    std::size_t Size() const noexcept { return size_; }
    bool Counted() const noexcept { return counted_ != nullptr; }
    std::uint64_t Position(std::size_t i) const noexcept {
        return (counted_ ? counted_[i].key : plain_[i]) & kMask;
    }
    std::uint64_t Count(std::size_t i) const noexcept { return counted_ ? counted_[i].count : 1; }
    DistinctEntry operator[](std::size_t i) const noexcept { return {Position(i), Count(i)}; }
    // The length of line i, when the list knows it; else kLengthUnknown.
    static constexpr std::uint64_t kLengthUnknown = (std::uint64_t{1} << 24) - 1;
    std::uint64_t KnownLength(std::size_t i) const noexcept {
        return lengths_ ? plain_[i] >> 40 : kLengthUnknown;
    }

    // A list collected with its sort deferred (Collect's deferSort) is in
    // order only where it was made so: EnsureSorted(from, to) sorts what is
    // still unsorted of the entries [from, to). Any thread may call it, at
    // once with others (each bucket of the list is sorted once, by the first
    // that needs it; the others wait for it). WriteList calls it, so that
    // sorting and writing overlap.
    void EnsureSorted(std::size_t from, std::size_t to) const;

    // An item while the list is being sorted: sort key in the top 24 bits,
    // position below. Public for the engine's own code (the table, SortByCount).
    struct CountedItem {
        std::uint64_t key;
        std::uint64_t count;
    };
    static constexpr std::uint64_t kMask = (std::uint64_t{1} << 40) - 1;
    Reservation storage_;
    std::uint64_t* plain_ = nullptr;
    CountedItem* counted_ = nullptr;
    std::size_t size_ = 0;
    bool lengths_ = false;  // plain_ items hold min(length, kLengthUnknown) above the position
    // A deferred sort: the buckets' bounds in plain_, how one is sorted,
    // and each one's state (0 unsorted, 1 being sorted, 2 sorted).
    std::vector<std::size_t> pendingBounds_;
    std::function<void(std::uint64_t*, std::size_t)> sortBucket_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> bucketState_;
    std::unique_ptr<std::atomic<std::size_t>> ahead_;  // where SortOneAhead looks next

  private:
    // Sorts bucket k unless another worker has taken it; false when taken.
    bool TrySortBucket(std::size_t k) const;
    // Sorts a bucket that no one has taken yet, the lowest one that the
    // workers waiting for others have not looked at; false when none is left.
    bool SortOneAhead() const;
};

inline bool DistinctList::TrySortBucket(std::size_t k) const {
    std::atomic<std::uint8_t>& state = bucketState_[k];
    std::uint8_t seen = state.load(std::memory_order_acquire);
    if (seen != 0 || !state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
        return false;
    }
    sortBucket_(plain_ + pendingBounds_[k], pendingBounds_[k + 1] - pendingBounds_[k]);
    state.store(2, std::memory_order_release);
    state.notify_all();
    return true;
}

inline bool DistinctList::SortOneAhead() const {
    for (;;) {
        const std::size_t k = ahead_->fetch_add(1, std::memory_order_relaxed);
        if (k + 1 >= pendingBounds_.size()) {
            return false;
        }
        if (pendingBounds_[k + 1] != pendingBounds_[k] && TrySortBucket(k)) {
            return true;
        }
    }
}

inline void DistinctList::EnsureSorted(std::size_t from, std::size_t to) const {
    if (!sortBucket_ || from >= to) {
        return;
    }
    const std::vector<std::size_t>& b = pendingBounds_;
    // The bucket that holds entry `from`, then those that follow below `to`.
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), from) - b.begin()) - 1;
    const std::size_t first = k;
    for (; k + 1 < b.size() && b[k] < to; ++k) {
        if (b[k + 1] != b[k]) {
            TrySortBucket(k);
        }
    }
    // Buckets that others were sorting: while waiting, sort later ones.
    for (std::size_t j = first; j < k; ++j) {
        std::atomic<std::uint8_t>& state = bucketState_[j];
        for (std::uint8_t seen;
             b[j + 1] != b[j] && (seen = state.load(std::memory_order_acquire)) != 2;) {
            if (!SortOneAhead()) {
                state.wait(seen, std::memory_order_acquire);
            }
        }
    }
}

template <class Source>
class DistinctTable {
  public:
    struct Slot {
        std::uint32_t shard;
        std::uint32_t index;
    };
    // keep(position, count, marks): false leaves the line out of the list.
    using Keep = std::function<bool(std::uint64_t, std::uint64_t, std::uint8_t)>;

    explicit DistinctTable(const Source& source, const TableOptions& options = {});
    DistinctTable(const DistinctTable&) = delete;
    DistinctTable& operator=(const DistinctTable&) = delete;
    ~DistinctTable();

    // Cuts and enters every line of the source, on all the workers. Once.
    void Build(Workers& workers);

    std::uint64_t Lines() const noexcept { return lines_; }
    std::uint64_t Distinct() const noexcept;
    const Source& source() const noexcept { return source_; }

    // The entry of a line, which may come from another list. After Build.
    std::optional<Slot> Find(std::string_view line) const noexcept;
    std::uint64_t FirstPosition(Slot slot) const noexcept {
        return (shards_[slot.shard].slots[slot.index] & kPositionMask) - 1;
    }
    std::uint64_t CountOf(Slot slot) const noexcept {
        const Shard& s = shards_[slot.shard];
        return s.counts != nullptr ? s.counts[slot.index] : 1;
    }

    // One byte of marks per entry, all 0 at first; AddMarks may be called
    // from several threads at once.
    void EnableMarks();
    void AddMarks(Slot slot, std::uint8_t bits) noexcept {
        std::atomic_ref<std::uint8_t>(shards_[slot.shard].marks[slot.index])
            .fetch_or(bits, std::memory_order_relaxed);
    }
    // Sets the marks to `to` if they are `from`; false when they were not.
    // Any thread, at once with AddMarks and other ReplaceMarks.
    bool ReplaceMarks(Slot slot, std::uint8_t from, std::uint8_t to) noexcept {
        return std::atomic_ref<std::uint8_t>(shards_[slot.shard].marks[slot.index])
            .compare_exchange_strong(from, to, std::memory_order_relaxed);
    }
    std::uint8_t MarksOf(Slot slot) const noexcept {
        const Shard& s = shards_[slot.shard];
        return s.marks == nullptr ? 0
                                  : std::atomic_ref<std::uint8_t>(s.marks[slot.index])
                                        .load(std::memory_order_relaxed);
    }
    // Calls f(slot, position, count) for every distinct line, shards in
    // parallel (no order).
    template <class F>
    void ForEachDistinct(Workers& workers, F&& f) const;

    // deferSort: the list's buckets are left for EnsureSorted to sort (a
    // plain list only; others are sorted at once).
    DistinctList Collect(Workers& workers, Order order, const Keep& keep = {},
                         bool deferSort = false);

  private:
    static constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << 40) - 1;
    static constexpr unsigned kTagBits = 24;
    static constexpr std::uint32_t kFirstCapacity = 16;
    // A shard grows by a quarter when its entries reach this share of its
    // homes: lookups still pass over a few entries only, and the table's
    // load stays between 72 % and 90 %.
    static constexpr double kMaxLoad = 0.9;

    // A shard's lock is held to change it. Its version is odd while it
    // changes, so that a lookup without the lock can tell whether what it
    // read was stable (a sequence lock). The slots and the fields that such
    // a lookup reads are stored with release and loaded with acquire: a
    // lookup that sees any store of a change then also sees the version that
    // the change made odd, and its closing read of the version cannot move
    // before its reads of the slots. (Plain moves on x86; fences would do
    // the same, but ThreadSanitizer does not follow them.) The other fields
    // change and are read under the lock only.
    struct alignas(64) Shard {
        std::atomic<bool> locked{false};
        std::atomic<bool> heap{false};  // slots (and counts) on the heap, not in the reservation
        std::atomic<std::uint32_t> version{0};
        std::atomic<std::uint32_t> capacity{0};  // home slots
        std::atomic<std::uint32_t> limit{0};     // usable slots: homes and an overflow tail
        std::uint32_t size = 0;
        std::uint32_t growAt = 0;
        std::uint64_t* slots = nullptr;
        std::uint64_t* counts = nullptr;
        std::uint8_t* marks = nullptr;
    };
    static std::uint64_t LoadSlot(const std::uint64_t* p) noexcept {
        return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(p))
            .load(std::memory_order_acquire);
    }
    static void StoreSlot(std::uint64_t* p, std::uint64_t v) noexcept {
        std::atomic_ref<std::uint64_t>(*p).store(v, std::memory_order_release);
    }
    // Marks a shard as changing while it lives (with its lock held).
    class Change {
      public:
        explicit Change(Shard& s) noexcept : s_(s) {
            s_.version.store(s_.version.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        ~Change() {
            s_.version.store(s_.version.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
        }

      private:
        Shard& s_;
    };

    // A shard's lock: a flag taken by exchange. A thread that waits long
    // yields its processor, since on a busy machine the holder may have been
    // preempted; Build does not wait at all but comes back later (TryLock).
    class Lock {
      public:
        explicit Lock(Shard& s) noexcept : s_(s) {
            for (unsigned spins = 0; s_.locked.exchange(true, std::memory_order_acquire);) {
                while (s_.locked.load(std::memory_order_relaxed)) {
                    if (++spins < kSpinsBeforeYield) {
                        Pause();
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        }
        Lock(Shard& s, std::defer_lock_t) noexcept : s_(s), held_(false) {}
        Lock(Shard& s, std::try_to_lock_t) noexcept
            : s_(s),
              held_(!s_.locked.load(std::memory_order_relaxed) &&
                    !s_.locked.exchange(true, std::memory_order_acquire)) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (held_) {
                s_.locked.store(false, std::memory_order_release);
            }
        }
        bool held() const noexcept { return held_; }

      private:
        static constexpr unsigned kSpinsBeforeYield = 64;
        static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
        Shard& s_;
        bool held_ = true;
    };

    std::uint64_t Hash(std::string_view line) const noexcept {
        return hash_ != nullptr ? hash_(line) : HashLine(line);
    }
    std::size_t ShardOf(std::uint64_t h) const noexcept {
        return shardBits_ == 0 ? 0 : static_cast<std::size_t>(h >> (64 - shardBits_));
    }
    std::uint64_t TagOf(std::uint64_t h) const noexcept {
        return (h >> (64 - shardBits_ - kTagBits)) & ((std::uint64_t{1} << kTagBits) - 1);
    }
    static std::uint64_t Home(std::uint64_t tag, std::uint32_t capacity) noexcept {
        return (tag * capacity) >> kTagBits;
    }
    // Slots past the last home, for the entries that run over it.
    static constexpr std::uint32_t kTail = 16;

    enum class Entered { New, Known, Busy };
    // Enters a line; with `wait` false it gives up (Busy) rather than wait
    // for the shard's lock.
    // kShared false: the only thread at work, which needs no lock.
    template <bool kShared>
    Entered Insert(std::string_view line, std::uint64_t position, std::uint64_t h, bool wait);
    // Whether the shard holds `line` at a position no later than `position`,
    // read without the lock: false also when a change got in the way.
    bool HeldEarlier(const Shard& s, std::uint64_t tag, std::string_view line,
                     std::uint64_t position) const noexcept;
    void Prefetch(std::uint64_t h) const noexcept;
    const std::uint64_t* ReservedSlots(const Shard& s) const noexcept {
        return reinterpret_cast<const std::uint64_t*>(slotSpace_.data()) +
               static_cast<std::size_t>(&s - shards_.get()) * reserved_;
    }
    void PrefetchLine(std::uint64_t h) const noexcept;
    void Grow(Shard& s);
    void Place(const std::uint64_t* entries, const std::uint64_t* counts, std::size_t n,
               Shard& s) const;
    void ReleaseShard(std::size_t index);
    template <class Item>
    void ScatterItems(Workers& workers, Order order, DistinctList& list, Item*& items);
    void CompactInPlace(Workers& workers, DistinctList& list);
    // With `deferTo`, the buckets are left to sort to that list (EnsureSorted).
    void SortItems(Workers& workers, Order order, std::uint64_t* items, std::size_t n,
                   DistinctList* deferTo) const;
    void SortSharing(std::uint64_t* items, std::size_t n, std::size_t from) const;

    const Source& source_;
    const RankTable& ranks_;
    HashFunction hash_;
    bool counting_;
    unsigned shardBits_ = 0;
    std::size_t shardCount_ = 1;
    std::unique_ptr<Shard[]> shards_;
    std::size_t reserved_ = 0;  // slots reserved per shard
    Reservation slotSpace_;
    Reservation countSpace_;
    std::unique_ptr<std::uint8_t[]> markSpace_;
    // Heap arrays of shards that moved or grew on the heap during Build:
    // kept until it ends, since lookups without the lock may still read them.
    std::mutex retiredMutex_;
    std::vector<std::unique_ptr<std::uint64_t[]>> retired_;
    std::uint64_t lines_ = 0;
    bool built_ = false;
    bool consumed_ = false;
};

// ---------------------------------------------------------------------------

namespace table_detail {

// Bytes of input per shard at which shards are counted, and the most shards.
// Fewer shards waste less of their last page; more make threads meet less.
inline constexpr std::uint64_t kBytesPerShard = 64 * 1024;
inline constexpr unsigned kMostShardBits = 12;

// The first three bytes of a line as ranks, missing bytes as 0: a line's
// key never exceeds that of a line that sorts after it.
inline std::uint64_t CodeKey(std::string_view line, const RankTable& ranks) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        key = (key << 8) | (i < n ? ranks[p[i]] : 0U);
    }
    return key;
}

// Lines are read this many items ahead of their turn.
inline constexpr std::size_t kReadAhead = 16;

}  // namespace table_detail

template <class Source>
DistinctTable<Source>::DistinctTable(const Source& source, const TableOptions& options)
    : source_(source),
      ranks_(options.ranks != nullptr ? *options.ranks : kCodePageRanks),
      hash_(options.hash),
      counting_(options.counts) {
    const std::uint64_t end = source_.PositionEnd();
    if (end > kPositionLimit) {
        throw std::length_error("the input is larger than 1 TiB");
    }
    const std::uint64_t wanted = end / table_detail::kBytesPerShard;
    shardBits_ = wanted <= 1
                     ? 0
                     : std::min<unsigned>(table_detail::kMostShardBits,
                                          static_cast<unsigned>(std::bit_width(wanted - 1)));
    shardCount_ = std::size_t{1} << shardBits_;
    shards_ = std::make_unique<Shard[]>(shardCount_);

    // A text holds at most about one distinct line per two bytes; twice a
    // shard's share of that is reserved for each shard (a shard draws its
    // lines by hash, so it hardly ever needs more; if it does, it moves).
    const double mostDistinct = static_cast<double>(end) / 2 + 300;
    const double perShard = 2 * mostDistinct / static_cast<double>(shardCount_) / kMaxLoad;
    std::size_t slots = static_cast<std::size_t>(perShard * 1.125) + 64;
    slots = (slots * 8 + kPageSize - 1) / kPageSize * kPageSize / 8;
    slotSpace_ = Reservation(slots * 8 * shardCount_);
    if (counting_ && !slotSpace_.empty()) {
        countSpace_ = Reservation(slots * 8 * shardCount_);
    }
    reserved_ = (slotSpace_.empty() || (counting_ && countSpace_.empty())) ? 0 : slots;
}

template <class Source>
DistinctTable<Source>::~DistinctTable() {
    if (shards_) {
        for (std::size_t i = 0; i < shardCount_; ++i) {
            if (shards_[i].heap) {
                delete[] shards_[i].slots;
                delete[] shards_[i].counts;
            }
        }
    }
}

template <class Source>
std::uint64_t DistinctTable<Source>::Distinct() const noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        n += shards_[i].size;
    }
    return n;
}

template <class Source>
void DistinctTable<Source>::Build(Workers& workers) {
    if (built_) {
        throw std::logic_error("DistinctTable::Build called twice");
    }
    built_ = true;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        const Lock lock(shards_[i]);
        Grow(shards_[i]);
    }
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::size_t> nextBlock{0};
    const bool shared = workers.Count() > 1;
    const std::size_t blocks = source_.BlockCount();
    workers.Run([&](unsigned) {
        // Lines wait in a short queue between hashing and entering, so that
        // their slots (and then the lines they are compared with) are
        // fetched from memory while the lines before them are entered.
        struct Pending {
            std::uint64_t position;
            std::string_view line;
            std::uint64_t hash;
        };
        constexpr std::size_t kAhead = 16;
        constexpr std::size_t kHalf = kAhead / 2;
        // Lines whose shard was locked (growing, mostly) wait here and are
        // tried again after each block, and waited for only once the blocks
        // are all taken: the order in which lines enter does not change the
        // result.
        std::vector<Pending> later;
        const auto enter = [&](const Pending& p) {
            if (!shared) {
                Insert<false>(p.line, p.position, p.hash, true);
            } else if (Insert<true>(p.line, p.position, p.hash, false) == Entered::Busy) {
                later.push_back(p);
            }
        };
        std::uint64_t n = 0;
        for (std::size_t block;
             (block = nextBlock.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            Pending queue[kAhead];
            std::size_t queued = 0;
            n += source_.ForEachLine(block, [&](std::uint64_t position, std::string_view line) {
                const std::uint64_t h = Hash(line);
                Prefetch(h);
                if (queued >= kHalf) {
                    PrefetchLine(queue[(queued - kHalf) % kAhead].hash);
                }
                if (queued >= kAhead) {
                    enter(queue[queued % kAhead]);
                }
                queue[queued % kAhead] = Pending{position, line, h};
                ++queued;
            });
            for (std::size_t k = queued > kAhead ? queued - kAhead : 0; k < queued; ++k) {
                enter(queue[k % kAhead]);
            }
            std::size_t kept = 0;
            for (const Pending& p : later) {
                if (Insert<true>(p.line, p.position, p.hash, false) == Entered::Busy) {
                    later[kept++] = p;
                }
            }
            later.resize(kept);
        }
        for (const Pending& p : later) {
            Insert<true>(p.line, p.position, p.hash, true);
        }
        lines.fetch_add(n, std::memory_order_relaxed);
    });
    lines_ = lines.load();
    retired_.clear();
}

template <class Source>
void DistinctTable<Source>::Prefetch(std::uint64_t h) const noexcept {
    const Shard& s = shards_[ShardOf(h)];
    if (reserved_ != 0 && !s.heap.load(std::memory_order_relaxed)) {
        __builtin_prefetch(ReservedSlots(s) +
                           Home(TagOf(h), s.capacity.load(std::memory_order_relaxed)));
    }
}

template <class Source>
void DistinctTable<Source>::PrefetchLine(std::uint64_t h) const noexcept {
    const Shard& s = shards_[ShardOf(h)];
    if (reserved_ != 0 && !s.heap.load(std::memory_order_relaxed)) {
        const std::uint64_t tag = TagOf(h);
        const std::size_t home =
            static_cast<std::size_t>(Home(tag, s.capacity.load(std::memory_order_relaxed)));
        if (home >= reserved_) {
            return;
        }
        const std::uint64_t e = LoadSlot(ReservedSlots(s) + home);
        if (e != 0 && (e >> 40) == tag) {
            __builtin_prefetch(source_.AddressOf((e & kPositionMask) - 1));
        }
    }
}

template <class Source>
bool DistinctTable<Source>::HeldEarlier(const Shard& s, std::uint64_t tag, std::string_view line,
                                        std::uint64_t position) const noexcept {
    // A shard on the heap may move: only reserved shards are read this way.
    const std::uint32_t before = s.version.load(std::memory_order_acquire);
    if ((before & 1) != 0 || reserved_ == 0 || s.heap.load(std::memory_order_acquire)) {
        return false;
    }
    // Read within the shard's own reservation only, whatever it holds now.
    const std::uint64_t* slots = ReservedSlots(s);
    const std::size_t limit =
        std::min<std::size_t>(s.limit.load(std::memory_order_acquire), reserved_);
    bool held = false;
    for (std::size_t i =
             static_cast<std::size_t>(Home(tag, s.capacity.load(std::memory_order_acquire)));
         i < limit; ++i) {
        const std::uint64_t e = LoadSlot(slots + i);
        if (e == 0 || (e >> 40) > tag) {
            break;
        }
        if ((e >> 40) == tag) {
            const std::uint64_t at = (e & kPositionMask) - 1;
            if (at <= position && source_.IsLineAt(at, line)) {
                held = true;
                break;
            }
        }
    }
    return held && s.version.load(std::memory_order_relaxed) == before;
}

template <class Source>
template <bool kShared>
auto DistinctTable<Source>::Insert(std::string_view line, std::uint64_t position, std::uint64_t h,
                                   bool wait) -> Entered {
    Shard& s = shards_[ShardOf(h)];
    const std::uint64_t tag = TagOf(h);
    // Most lines of a list are copies of earlier ones: those are found
    // without the lock, which the most frequent lines would make a queue.
    if (kShared && !counting_ && HeldEarlier(s, tag, line, position)) {
        return Entered::Known;
    }
    const std::uint64_t entry = (tag << 40) | (position + 1);
    const Lock lock =
        !kShared ? Lock(s, std::defer_lock) : (wait ? Lock(s) : Lock(s, std::try_to_lock));
    if (kShared && !lock.held()) {
        return Entered::Busy;
    }
    for (;;) {
        std::uint64_t* slots = s.slots;
        std::size_t i =
            static_cast<std::size_t>(Home(tag, s.capacity.load(std::memory_order_relaxed)));
        const std::size_t limit = s.limit.load(std::memory_order_relaxed);
        for (; i < limit; ++i) {
            const std::uint64_t e = slots[i];
            if (e == 0 || (e >> 40) > tag) {
                break;
            }
            if ((e >> 40) == tag) {
                const std::uint64_t at = (e & kPositionMask) - 1;
                if (source_.IsLineAt(at, line)) {
                    if (position < at) {
                        const Change change(s);
                        StoreSlot(slots + i, entry);
                    }
                    if (s.counts != nullptr) {
                        ++s.counts[i];
                    }
                    return Entered::Known;
                }
            }
        }
        // Not there: it goes in at i, the entries up to the next empty slot
        // moving one up.
        std::size_t j = i;
        while (j < limit && slots[j] != 0) {
            ++j;
        }
        if (j == limit) {
            Grow(s);
            continue;
        }
        if constexpr (kShared) {
            // Readers without the lock may be looking: every slot changes whole.
            const Change change(s);
            for (std::size_t k = j; k > i; --k) {
                StoreSlot(slots + k, slots[k - 1]);
            }
            StoreSlot(slots + i, entry);
        } else {
            std::memmove(slots + i + 1, slots + i, (j - i) * sizeof *slots);
            slots[i] = entry;
        }
        if (s.counts != nullptr) {
            std::memmove(s.counts + i + 1, s.counts + i, (j - i) * sizeof *s.counts);
            s.counts[i] = 1;
        }
        if (++s.size >= s.growAt) {
            Grow(s);
        }
        return Entered::New;
    }
}

template <class Source>
void DistinctTable<Source>::Place(const std::uint64_t* entries, const std::uint64_t* counts,
                                  std::size_t n, Shard& s) const {
    std::size_t next = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = std::max<std::size_t>(
            static_cast<std::size_t>(Home(entries[k] >> 40, s.capacity)), next);
        StoreSlot(s.slots + at, entries[k]);
        if (counts != nullptr) {
            s.counts[at] = counts[k];
        }
        next = at + 1;
    }
}

template <class Source>
void DistinctTable<Source>::Grow(Shard& s) {
    // With the lock held: the entries in order, aside; then the shard's new
    // shape, in place in its reservation while it fits there.
    thread_local std::vector<std::uint64_t> entries;
    thread_local std::vector<std::uint64_t> counts;
    entries.clear();
    counts.clear();
    const std::size_t oldLimit = s.limit.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < oldLimit; ++i) {
        if (s.slots[i] != 0) {
            entries.push_back(s.slots[i]);
            if (s.counts != nullptr) {
                counts.push_back(s.counts[i]);
            }
        }
    }
    const std::size_t n = entries.size();
    const std::uint32_t oldCapacity = s.capacity.load(std::memory_order_relaxed);
    const std::uint64_t capacity =
        oldCapacity == 0 ? kFirstCapacity : std::uint64_t{oldCapacity} + oldCapacity / 4;
    if (capacity > 0xFFFFFFF0U / 2) {
        throw std::bad_alloc();
    }
    const auto cap32 = static_cast<std::uint32_t>(capacity);
    // The tail must hold what runs past the last home.
    std::size_t next = 0;
    for (std::size_t k = 0; k < n; ++k) {
        next =
            std::max<std::size_t>(static_cast<std::size_t>(Home(entries[k] >> 40, cap32)), next) +
            1;
    }
    const std::size_t limit = std::max<std::size_t>(std::size_t{cap32} + kTail, next + kTail);
    if (limit > 0xFFFFFFFFU) {
        throw std::bad_alloc();
    }
    const std::size_t index = static_cast<std::size_t>(&s - shards_.get());
    const bool onHeap = s.heap.load(std::memory_order_relaxed);
    std::unique_ptr<std::uint64_t[]> heapSlots;
    std::unique_ptr<std::uint64_t[]> heapCounts;
    if (onHeap || limit > reserved_) {
        heapSlots = std::make_unique<std::uint64_t[]>(limit);
        if (counting_) {
            heapCounts = std::make_unique<std::uint64_t[]>(limit);
        }
    }
    const Change change(s);
    if (!heapSlots) {
        s.slots = reinterpret_cast<std::uint64_t*>(slotSpace_.data()) + index * reserved_;
        for (std::size_t i = 0; i < oldLimit; ++i) {
            StoreSlot(s.slots + i, 0);
        }
        if (counting_) {
            s.counts = reinterpret_cast<std::uint64_t*>(countSpace_.data()) + index * reserved_;
            std::memset(s.counts, 0, oldLimit * sizeof *s.counts);
        }
    } else {
        if (onHeap) {
            // Lookups without the lock never read heap shards, but Build's
            // prefetches may still hold the old address: it stays until the end.
            const std::lock_guard<std::mutex> guard(retiredMutex_);
            retired_.emplace_back(s.slots);
            delete[] s.counts;
        } else if (oldLimit != 0) {
            slotSpace_.Release(index * reserved_ * 8, reserved_ * 8);
            countSpace_.Release(index * reserved_ * 8, reserved_ * 8);
        }
        s.slots = heapSlots.release();
        s.counts = heapCounts.release();
        s.heap.store(true, std::memory_order_release);
    }
    s.capacity.store(cap32, std::memory_order_release);
    s.limit.store(static_cast<std::uint32_t>(limit), std::memory_order_release);
    s.growAt = static_cast<std::uint32_t>(static_cast<double>(cap32) * kMaxLoad);
    if (s.growAt <= n) {
        s.growAt = static_cast<std::uint32_t>(n + 1);
    }
    Place(entries.data(), counting_ ? counts.data() : nullptr, n, s);
}

template <class Source>
auto DistinctTable<Source>::Find(std::string_view line) const noexcept -> std::optional<Slot> {
    if (!built_ || consumed_) {
        return std::nullopt;
    }
    const std::uint64_t h = Hash(line);
    const std::size_t shard = ShardOf(h);
    const Shard& s = shards_[shard];
    const std::uint64_t tag = TagOf(h);
    for (std::size_t i = static_cast<std::size_t>(Home(tag, s.capacity)); i < s.limit; ++i) {
        const std::uint64_t e = s.slots[i];
        if (e == 0 || (e >> 40) > tag) {
            break;
        }
        if ((e >> 40) == tag && source_.IsLineAt((e & kPositionMask) - 1, line, true)) {
            return Slot{static_cast<std::uint32_t>(shard), static_cast<std::uint32_t>(i)};
        }
    }
    return std::nullopt;
}

template <class Source>
void DistinctTable<Source>::EnableMarks() {
    if (markSpace_ || consumed_) {
        return;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        total += shards_[i].limit;
    }
    markSpace_ = std::make_unique<std::uint8_t[]>(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        shards_[i].marks = markSpace_.get() + at;
        at += shards_[i].limit;
    }
}

template <class Source>
template <class F>
void DistinctTable<Source>::ForEachDistinct(Workers& workers, F&& f) const {
    workers.ForEachIndex(shardCount_, [&](std::size_t shard) {
        const Shard& s = shards_[shard];
        for (std::size_t i = 0; i < s.limit; ++i) {
            const std::uint64_t e = s.slots[i];
            if (e != 0) {
                const Slot slot{static_cast<std::uint32_t>(shard), static_cast<std::uint32_t>(i)};
                f(slot, (e & kPositionMask) - 1, s.counts != nullptr ? s.counts[i] : 1);
            }
        }
    });
}

template <class Source>
void DistinctTable<Source>::ReleaseShard(std::size_t index) {
    Shard& s = shards_[index];
    if (s.heap) {
        delete[] s.slots;
        delete[] s.counts;
        s.heap = false;
    } else {
        slotSpace_.Release(index * reserved_ * 8, reserved_ * 8);
        countSpace_.Release(index * reserved_ * 8, reserved_ * 8);
    }
    s.slots = nullptr;
    s.counts = nullptr;
    s.limit = 0;
    s.size = 0;
}

template <class Source>
DistinctList DistinctTable<Source>::Collect(Workers& workers, Order order, const Keep& keep,
                                            bool deferSort) {
    if (!built_ || consumed_) {
        throw std::logic_error("DistinctTable::Collect needs a built table, once");
    }
    consumed_ = true;
    // 1. Each shard's kept entries become sort items at its front: the key
    //    (the first three ranks, or nothing) above the position.
    workers.ForEachIndex(shardCount_, [&](std::size_t shard) {
        Shard& s = shards_[shard];
        std::size_t kept = 0;
        const std::size_t limit = s.limit.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < limit; ++i) {
            const std::uint64_t e = s.slots[i];
            if (order == Order::Codes && i + table_detail::kReadAhead < limit) {
                const std::uint64_t ahead = s.slots[i + table_detail::kReadAhead];
                if (ahead != 0) {
                    __builtin_prefetch(source_.AddressOf((ahead & kPositionMask) - 1));
                }
            }
            if (e == 0) {
                continue;
            }
            const std::uint64_t position = (e & kPositionMask) - 1;
            const std::uint64_t count = s.counts != nullptr ? s.counts[i] : 1;
            if (keep && !keep(position, count, s.marks != nullptr ? s.marks[i] : 0)) {
                continue;
            }
            const std::uint64_t key =
                order == Order::Codes ? table_detail::CodeKey(source_.LineAt(position), ranks_) : 0;
            s.slots[kept] = (key << 40) | position;
            if (s.counts != nullptr) {
                s.counts[kept] = count;
            }
            ++kept;
        }
        s.size = static_cast<std::uint32_t>(kept);
    });
    markSpace_.reset();

    DistinctList list;
    bool inPlace = !counting_ && reserved_ != 0;
    for (std::size_t i = 0; inPlace && i < shardCount_; ++i) {
        inPlace = !shards_[i].heap;
    }
    if (inPlace) {
        CompactInPlace(workers, list);
        SortItems(workers, order, list.plain_, list.size_, deferSort ? &list : nullptr);
        list.lengths_ = order == Order::Codes;
    } else if (counting_) {
        ScatterItems(workers, order, list, list.counted_);
    } else {
        ScatterItems(workers, order, list, list.plain_);
    }
    return list;
}

namespace table_detail {

inline std::uint64_t KeyOf(const std::uint64_t& item) noexcept {
    return item;
}
inline std::uint64_t KeyOf(const DistinctList::CountedItem& item) noexcept {
    return item.key;
}
inline void SetItem(std::uint64_t& item, std::uint64_t key, std::uint64_t) noexcept {
    item = key;
}
inline void SetItem(DistinctList::CountedItem& item, std::uint64_t key,
                    std::uint64_t count) noexcept {
    item.key = key;
    item.count = count;
}

// Sorts a[0, n) in place by bucket(a[i]) < 256 (American flag sort) and
// gives each bucket's start in bounds[0..256].
template <class Item, class Bucket>
void FlagSort(Item* a, std::size_t n, Bucket&& bucket, std::size_t bounds[257]) {
    std::size_t next[256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        ++next[bucket(a[i])];
    }
    std::size_t total = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        bounds[b] = total;
        total += next[b];
        next[b] = bounds[b];
    }
    bounds[256] = total;
    for (std::size_t b = 0; b < 256; ++b) {
        while (next[b] < bounds[b + 1]) {
            Item v = a[next[b]];
            std::size_t vb = bucket(v);
            while (vb != b) {
                std::swap(v, a[next[vb]++]);
                vb = bucket(v);
            }
            a[next[b]++] = v;
        }
    }
}

// Sorts a[0, n) by the low `bits` bits of each value (the others equal),
// 11 bits a pass from the lowest, through a scratch array of the thread.
inline void RadixSort(std::uint64_t* a, std::size_t n, unsigned bits) {
    constexpr unsigned kDigit = 11;
    constexpr std::size_t kFewest = 256;
    if (n < kFewest) {
        std::sort(a, a + n);
        return;
    }
    thread_local std::vector<std::uint64_t> scratch;
    scratch.resize(n);
    std::uint64_t* from = a;
    std::uint64_t* to = scratch.data();
    for (unsigned shift = 0; shift < bits; shift += kDigit) {
        std::size_t count[(1U << kDigit) + 1] = {};
        const std::uint64_t mask = (std::uint64_t{1} << kDigit) - 1;
        for (std::size_t i = 0; i < n; ++i) {
            ++count[((from[i] >> shift) & mask) + 1];
        }
        for (std::size_t d = 1; d <= mask + 1; ++d) {
            count[d] += count[d - 1];
        }
        for (std::size_t i = 0; i < n; ++i) {
            to[count[(from[i] >> shift) & mask]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != a) {
        std::memcpy(a, from, n * sizeof *a);
    }
}

// Code order of two sort items whose keys are equal or not.
template <class Source, class Item>
bool CodesLess(const Source& source, const RankTable& ranks, const Item& x,
               const Item& y) noexcept {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << 40) - 1;
    const std::uint64_t a = KeyOf(x);
    const std::uint64_t b = KeyOf(y);
    if ((a >> 40) != (b >> 40)) {
        return (a >> 40) < (b >> 40);
    }
    return CompareRanked(source.LineAt(a & kMask), source.LineAt(b & kMask), ranks) < 0;
}

// A line being sorted: its next eight ranks (big-endian, missing
// bytes 0), and its length (capped at kLengthUnknown) above its position.
struct Keyed {
    std::uint64_t key;
    std::uint64_t rest;
};
inline constexpr std::uint64_t kLengthUnknown = DistinctList::kLengthUnknown;

// The eight ranks of a line from byte `from` on, missing bytes as 0.
inline std::uint64_t EightRanks(std::string_view line, std::size_t from,
                                const RankTable& ranks) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    std::uint64_t key = 0;
    if (from + 8 <= n) {
        for (std::size_t i = from; i < from + 8; ++i) {
            key = (key << 8) | ranks[p[i]];
        }
        return key;
    }
    for (std::size_t i = from; i < from + 8; ++i) {
        key = (key << 8) | (i < n ? ranks[p[i]] : 0U);
    }
    return key;
}

// Sorts a[0, n) (positions in rest) in the rank order of their lines, all
// of which agree in their ranks before `from`.
template <class Source>
void SortKeyed(const Source& source, const RankTable& ranks, Keyed* a, std::size_t n,
               std::size_t from) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << 40) - 1;
    // Past this depth lines are compared whole: long shared beginnings are rare.
    constexpr std::size_t kDeepest = 64;
    if (n < 2) {
        if (n == 1 && (a[0].rest >> 40) == 0) {
            a[0].rest |=
                std::min<std::uint64_t>(source.LineAt(a[0].rest & kMask).size(), kLengthUnknown)
                << 40;
        }
        return;
    }
    if (from > kDeepest) {
        std::sort(a, a + n, [&source, &ranks](const Keyed& x, const Keyed& y) {
            return CompareRanked(source.LineAt(x.rest & kMask), source.LineAt(y.rest & kMask),
                                 ranks) < 0;
        });
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kReadAhead < n) {
            __builtin_prefetch(source.AddressOf(a[i + kReadAhead].rest & kMask));
        }
        const std::uint64_t position = a[i].rest & kMask;
        const std::string_view line = source.LineAt(position);
        a[i].key = EightRanks(line, from, ranks);
        a[i].rest = (std::min<std::uint64_t>(line.size(), kLengthUnknown) << 40) | position;
    }
    // Lengths of kLengthUnknown are at least that long: past any key here.
    const std::uint64_t past = from + 8;
    const auto capped = [past](const Keyed& k) { return std::min(k.rest >> 40, past + 1); };
    std::sort(a, a + n, [&capped](const Keyed& x, const Keyed& y) {
        return x.key != y.key ? x.key < y.key : capped(x) < capped(y);
    });
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && a[last].key == a[first].key) {
            ++last;
        }
        // Within a run, the lines that end within the key come first, one
        // per length; those that go on follow, to be sorted further.
        std::size_t longer = first;
        while (longer < last && capped(a[longer]) <= past) {
            ++longer;
        }
        if (last - longer > 1) {
            SortKeyed(source, ranks, a + longer, last - longer, from + 8);
        }
        first = last;
    }
}

// Sorts items[0, n) (key above position) in the rank order of their
// lines, all of which agree in their ranks before `from` (missing bytes
// counting as rank 0). Each line is read once: its next eight ranks become
// a key and its length is kept beside its position, in a scratch array of
// the thread; the array is sorted by key, then by the length capped past
// the key (a line that ends within the key is a prefix of the others with
// its key: the shorter sorts first), and each run of equal keys whose lines
// go on past the key is sorted again from eight bytes further on. The
// sorted items get their line's length (capped at kLengthUnknown) above the
// position, for the writer.
template <class Source>
void SortByCodes(const Source& source, const RankTable& ranks, std::uint64_t* items, std::size_t n,
                 std::size_t from) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << 40) - 1;
    if (n == 0) {
        return;
    }
    // The thread keeps a scratch array for the many small buckets; the few
    // big ones get their own, given back at once, so that the threads do
    // not each keep one as big as the biggest bucket while the output is
    // written.
    constexpr std::size_t kKeptScratch = 4096;
    thread_local std::vector<Keyed> kept;
    std::vector<Keyed> own;
    std::vector<Keyed>& scratch = n <= kKeptScratch ? kept : own;
    scratch.resize(n);
    Keyed* a = scratch.data();
    for (std::size_t i = 0; i < n; ++i) {
        a[i].rest = items[i] & kMask;
    }
    SortKeyed(source, ranks, a, n, from);
    for (std::size_t i = 0; i < n; ++i) {
        items[i] = a[i].rest;
    }
}

}  // namespace table_detail

template <class Source>
void DistinctTable<Source>::CompactInPlace(Workers& workers, DistinctList& list) {
    // Shard k's reserved space begins at k * reserved_ and its items are at
    // its front; they move down to follow each other, at `to[k]`. Shards
    // move in groups, all of a group at once: that is safe when the group's
    // destinations end at or below the space of its first shard, the lowest
    // not yet moved (a shard's own move may overlap itself). After each
    // group, the pages of the moved shards that the list does not cover are
    // given back, so that the list's pages replace the table's as it grows;
    // groups are kept small for that reason.
    constexpr std::size_t kGroup = 64;
    auto* base = reinterpret_cast<std::uint64_t*>(slotSpace_.data());
    std::vector<std::size_t> to(shardCount_ + 1, 0);
    for (std::size_t i = 0; i < shardCount_; ++i) {
        to[i + 1] = to[i] + shards_[i].size;
    }
    for (std::size_t first = 0; first < shardCount_;) {
        std::size_t last = first + 1;
        while (last < shardCount_ && last - first < kGroup && to[last + 1] <= first * reserved_) {
            ++last;
        }
        workers.ForEachIndex(last - first, [&](std::size_t k) {
            Shard& s = shards_[first + k];
            if (s.size != 0 && s.slots != base + to[first + k]) {
                std::memmove(base + to[first + k], s.slots, std::size_t{s.size} * sizeof *base);
            }
        });
        // Below first * reserved_ the pages beyond the list were given back
        // before; the moved shards' own spaces follow.
        const std::size_t from = std::max(to[last], first * reserved_);
        const std::size_t end = (last - 1) * reserved_ + shards_[last - 1].limit;
        if (end > from) {
            slotSpace_.Release(from * sizeof *base, (end - from) * sizeof *base);
        }
        for (std::size_t i = first; i < last; ++i) {
            shards_[i].slots = nullptr;
            shards_[i].limit = 0;
            shards_[i].size = 0;
        }
        first = last;
    }
    const std::size_t n = to[shardCount_];
    slotSpace_.Release(n * sizeof *base, slotSpace_.size());
    list.plain_ = base;
    list.size_ = n;
    list.storage_ = std::move(slotSpace_);
}

template <class Source>
void DistinctTable<Source>::SortItems(Workers& workers, Order order, std::uint64_t* items,
                                      std::size_t n, DistinctList* deferTo) const {
    if (n < 2) {
        if (order == Order::Codes) {
            SortSharing(items, n, 0);  // for the length it gives the item
        }
        return;
    }
    std::size_t bounds[257];
    if (order == Order::FirstOccurrence) {
        const unsigned width = static_cast<unsigned>(std::bit_width(source_.PositionEnd()));
        const unsigned shift = width > 8 ? width - 8 : 0;
        table_detail::FlagSort(
            items, n, [shift](std::uint64_t v) { return (v >> shift) & 0xFF; }, bounds);
        if (deferTo != nullptr) {
            deferTo->pendingBounds_.assign(bounds, bounds + 257);
            deferTo->sortBucket_ = [shift](std::uint64_t* a, std::size_t m) {
                table_detail::RadixSort(a, m, shift);
            };
            deferTo->bucketState_ = std::make_unique<std::atomic<std::uint8_t>[]>(256);
            deferTo->ahead_ = std::make_unique<std::atomic<std::size_t>>(0);
            return;
        }
        workers.ForEachIndex(256, [&](std::size_t b) {
            table_detail::RadixSort(items + bounds[b], bounds[b + 1] - bounds[b], shift);
        });
        return;
    }
    // By the first code rank, then in each bucket by the second, then by
    // the whole line; the biggest buckets are started first.
    table_detail::FlagSort(
        items, n, [](std::uint64_t v) { return v >> 56; }, bounds);
    // Each bucket by its second rank, then the 65536 buckets of two ranks
    // each on its own, the biggest first.
    std::vector<std::size_t> inner(256 * 256 + 1);
    workers.ForEachIndex(256, [&](std::size_t b) {
        std::size_t bounds2[257];
        table_detail::FlagSort(
            items + bounds[b], bounds[b + 1] - bounds[b],
            [](std::uint64_t v) { return (v >> 48) & 0xFF; }, bounds2);
        for (std::size_t c = 0; c < 256; ++c) {
            inner[b * 256 + c] = bounds[b] + bounds2[c];
        }
    });
    inner[256 * 256] = n;
    if (deferTo != nullptr) {
        const Source& src = source_;
        const RankTable& ranks = ranks_;
        deferTo->pendingBounds_ = std::move(inner);
        deferTo->sortBucket_ = [&src, &ranks](std::uint64_t* a, std::size_t m) {
            table_detail::SortByCodes(src, ranks, a, m, 2);
        };
        deferTo->bucketState_ = std::make_unique<std::atomic<std::uint8_t>[]>(256 * 256);
        deferTo->ahead_ = std::make_unique<std::atomic<std::size_t>>(0);
        return;
    }
    std::vector<std::uint32_t> biggest(256 * 256);
    for (std::uint32_t k = 0; k < biggest.size(); ++k) {
        biggest[k] = k;
    }
    std::sort(biggest.begin(), biggest.end(), [&](std::uint32_t x, std::uint32_t y) {
        return inner[x + 1] - inner[x] > inner[y + 1] - inner[y];
    });
    workers.ForEachIndex(
        biggest.size(),
        [&](std::size_t k) {
            const std::size_t b = biggest[k];
            SortSharing(items + inner[b], inner[b + 1] - inner[b], 2);
        },
        16);
}

template <class Source>
void DistinctTable<Source>::SortSharing(std::uint64_t* items, std::size_t n,
                                        std::size_t from) const {
    table_detail::SortByCodes(source_, ranks_, items, n, from);
}

template <class Source>
template <class Item>
void DistinctTable<Source>::ScatterItems(Workers& workers, Order order, DistinctList& list,
                                         Item*& out) {
    using table_detail::KeyOf;
    // Buckets by the top of the sort order: the first two ranks, or
    // the top bits of the position. Chunks of shards count their items per
    // bucket, then move them into a new array, giving each shard's memory
    // back once it is empty; then each bucket is sorted on its own.
    const unsigned bucketBits = order == Order::Codes ? 16 : 12;
    const std::size_t buckets = std::size_t{1} << bucketBits;
    const unsigned width = static_cast<unsigned>(std::bit_width(source_.PositionEnd()));
    const unsigned positionShift = width > bucketBits ? width - bucketBits : 0;
    const auto bucketOf = [&](std::uint64_t item) -> std::size_t {
        return order == Order::Codes
                   ? static_cast<std::size_t>(item >> (40 + 8))
                   : static_cast<std::size_t>((item & kPositionMask) >> positionShift);
    };
    const std::size_t chunks = std::min<std::size_t>(shardCount_, workers.Count());
    const auto shardsOf = [&](std::size_t c) {
        return std::pair<std::size_t, std::size_t>(shardCount_ * c / chunks,
                                                   shardCount_ * (c + 1) / chunks);
    };
    std::vector<std::uint64_t> at(chunks * buckets, 0);
    workers.ForEachIndex(chunks, [&](std::size_t c) {
        std::uint64_t* counts = at.data() + c * buckets;
        const auto [from, to] = shardsOf(c);
        for (std::size_t shard = from; shard < to; ++shard) {
            const Shard& s = shards_[shard];
            for (std::size_t i = 0; i < s.size; ++i) {
                ++counts[bucketOf(s.slots[i])];
            }
        }
    });
    std::vector<std::uint64_t> bucketStart(buckets + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucketStart[b] = total;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint64_t n = at[c * buckets + b];
            at[c * buckets + b] = total;
            total += n;
        }
    }
    bucketStart[buckets] = total;
    list.size_ = static_cast<std::size_t>(total);
    list.storage_ = Reservation(std::max<std::size_t>(list.size_, 1) * sizeof(Item));
    if (list.storage_.empty()) {
        throw std::bad_alloc();
    }
    Item* items = reinterpret_cast<Item*>(list.storage_.data());
    out = items;
    workers.ForEachIndex(chunks, [&](std::size_t c) {
        std::uint64_t* cursor = at.data() + c * buckets;
        const auto [from, to] = shardsOf(c);
        for (std::size_t shard = from; shard < to; ++shard) {
            const Shard& s = shards_[shard];
            for (std::size_t i = 0; i < s.size; ++i) {
                const std::uint64_t item = s.slots[i];
                table_detail::SetItem(items[cursor[bucketOf(item)]++], item,
                                      s.counts != nullptr ? s.counts[i] : 1);
            }
            ReleaseShard(shard);
        }
    });
    const Source& src = source_;
    workers.ForEachIndex(buckets, [&](std::size_t b) {
        Item* first = items + bucketStart[b];
        Item* last = items + bucketStart[b + 1];
        if (last - first < 2) {
            return;
        }
        if (order == Order::Codes) {
            const RankTable& ranks = ranks_;
            std::sort(first, last, [&src, &ranks](const Item& x, const Item& y) {
                return table_detail::CodesLess(src, ranks, x, y);
            });
        } else {
            std::sort(first, last,
                      [](const Item& x, const Item& y) { return KeyOf(x) < KeyOf(y); });
        }
    });
}

}  // namespace brisk::hash_dedupe
