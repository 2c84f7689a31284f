// The process-wide state of modStableQuick: its settings, the three scratch
// pairs that both sorts share, and the view over the handle slots of the
// range that StableSort is working on.
//
// Only this module writes any of it; its tests read it to see what a call
// did. The scratch arrays are grown on demand and never shrunk or released,
// so sorting lists of similar size again allocates nothing. Their contents
// mean nothing between two calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "word_input/large_array.h"
#include "word_input/word_list.h"

namespace brisk::modStableQuick {

// An array with indices 0 .. Highest(); Highest() is -1 while it has no storage.
template <class T>
class ScratchArray {
  public:
    bool HasStorage() const noexcept { return data_ != nullptr; }
    std::int32_t Highest() const noexcept { return highest_; }
    T* Data() noexcept { return data_.get(); }
    const T* Data() const noexcept { return data_.get(); }

    // New storage for indices 0 .. highest; the old contents are dropped.
    void CreateAnew(std::int32_t highest) {
        data_.reset();  // release first, so old and new never coexist
        data_ = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(highest) + 1);
        highest_ = highest;
    }

    // New storage for indices 0 .. highest, keeping entries 0 .. keep.
    void GrowKeeping(std::int32_t highest, std::int32_t keep) {
        auto grown = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(highest) + 1);
        for (std::int32_t i = 0; i <= keep; ++i) {
            grown[static_cast<std::size_t>(i)] = data_[static_cast<std::size_t>(i)];
        }
        data_ = std::move(grown);
        highest_ = highest;
    }

  private:
    std::unique_ptr<T[]> data_;
    std::int32_t highest_ = -1;
};

// A partition buffer: slots 0 .. Highest(), each wide enough for a string
// handle. The string sort keeps handles in it, the indexed sort 32-bit index
// entries; one buffer serves both so that a process that runs both sorts
// holds one pair, not two. Slots<T>() begins the lifetime of an array of T
// over the storage (for these trivial types that is no code at all) and
// returns its first element.
class SlotBuffer {
  public:
    using Storage = std::uint64_t;

    bool HasStorage() const noexcept { return data_ != nullptr; }
    std::int32_t Highest() const noexcept { return highest_; }

    void CreateAnew(std::int32_t highest) {
        data_.reset();
        data_ = MakeLargeArray<Storage>(static_cast<std::size_t>(highest) + 1);
        highest_ = highest;
    }

    template <class T>
    T* Slots() noexcept {
        // Integers of up to 8 bytes: their alignment is at most their size.
        static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(Storage));
        const std::size_t count = static_cast<std::size_t>(highest_) + 1;
        return ::new (static_cast<void*>(data_.get())) T[count];
    }

  private:
    LargeArray<Storage> data_;
    std::int32_t highest_ = -1;
};

// The handle slots of the range that StableSort is sorting: address of the
// slot of element `firstIndex`, and the element count. Empty outside a call.
struct HandleViewRecord {
    Handle* first = nullptr;
    std::int32_t count = 0;
    std::int32_t firstIndex = 0;
};

// Mode of every three-way comparison of the sorts: 0, binary (the only mode;
// nothing changes it).
extern std::int32_t CompareMode;
// The comparison result that means "sorts after"; 0 until the first sort.
extern std::int32_t SortOrder;

// Range stack: bounds of the ranges waiting to be sorted, entries from 1 up.
extern ScratchArray<std::int32_t> StackLo;
extern ScratchArray<std::int32_t> StackHi;
extern std::int32_t StackCap;
// Beside each waiting range: how many lopsided partitions in a row made it
// (see the sort engine). Same index range as StackLo and StackHi.
extern ScratchArray<std::int32_t> StackStreak;

// Segment stack of the block-insertion pass: resume position and end of each
// interrupted segment, entries from 1 up.
extern ScratchArray<std::int32_t> MergeLo;
extern ScratchArray<std::int32_t> MergeHi;
extern std::int32_t MergeCap;

// Partition buffers, filled from slot 0.
extern SlotBuffer BufLow;
extern SlotBuffer BufHigh;
extern std::int32_t BufCap;

extern HandleViewRecord HandleView;

// Workers a sort call may use: 0, the default, is every processor the
// process may run on (its CPU affinity); 1 is the one-thread run. Read once at
// the start of each call. The result of a sort, its comparisons included,
// does not depend on it.
extern unsigned SortThreads;

// The range stack and the segment stack of one worker. Worker 0 (the thread
// that called the sort) works on the module's own stacks above; every other
// worker has a pair of each of its own, kept for the life of the process like
// the module's.
struct StackSpace {
    ScratchArray<std::int32_t>* lo;
    ScratchArray<std::int32_t>* hi;
    ScratchArray<std::int32_t>* streak;
    std::int32_t* cap;
    ScratchArray<std::int32_t>* mergeLo;
    ScratchArray<std::int32_t>* mergeHi;
    std::int32_t* mergeCap;
};

// The stacks of worker w, made to hold at least `request` entries each
// (EnsureScratch), creating them for a worker that has none yet. Called
// before any worker starts.
StackSpace WorkerStacks(unsigned w, std::int32_t request);

// When `request` exceeds `cap`, both arrays are created anew with indices
// 0 .. request (earlier contents dropped) and `cap` takes the request.
template <class Array>
void EnsureScratch(Array& first, Array& second, std::int32_t& cap, std::int32_t request) {
    if (request > cap) {
        first.CreateAnew(request);
        second.CreateAnew(request);
        cap = request;
    }
}

// Attaches HandleView to the handle slots of words lo .. hi (both within the
// list's bounds). The sort detaches it by emptying HandleView.
void MapHandleView(WordList& words, std::int32_t lo, std::int32_t hi) noexcept;

namespace detail {

// Comparisons made by the sorts since the process started (every three-way
// comparison of a call is counted, added once at the end of the call).
extern std::int64_t ComparisonCount;

// Ranges that the stable merge sort finished because a call had spent its
// work budget (see ComparisonBudget).
extern std::int64_t FallbackRanges;

// Ranges that the stable merge sort finished because their partitions kept
// splitting off slivers (see kLopsidedStreakLimit in the sort engine).
extern std::int64_t LopsidedRanges;

// Partitions that were shared out in chunks (ShareSizes::partitionMin).
extern std::int64_t ChunkedPartitions;

// Merge sorts whose blocks or merges were shared out (ShareSizes::partitionMin).
extern std::int64_t SharedMergeSorts;

// The workers that the last call of two or more elements ran on: the
// calling thread and the threads it started.
extern unsigned LastCallWorkers;

// The work that a call on n elements may spend in the quicksort of its first
// task before the merge sort takes over, in comparisons; a task that a
// partition handed off gets SpawnedBudget of its own size.
std::int64_t ComparisonBudget(std::int64_t n) noexcept;
std::int64_t SpawnedBudget(std::int64_t n) noexcept;

// The sizes at which a call shares out its work (sort_engine.h), fixed for a
// call when it starts. Tests lower them to reach every path with small lists;
// the result of a sort, its comparisons included, never depends on
// PartitionMin, PartitionChunk or ThreadsMin, only on SpawnMin.
struct ShareSizes {
    // A range of at least this many elements pushed by a partition becomes a
    // task of its own, whatever the number of workers.
    std::int32_t spawnMin;
    // Ranges of at least this many elements are partitioned, and merge
    // sorted, by every idle worker, in chunks of partitionChunk elements (a
    // merge sort's steps: whole blocks of its first passes, whole merges of
    // the later ones).
    std::int32_t partitionMin;
    std::int32_t partitionChunk;
    // Calls on fewer elements start no thread.
    std::int32_t threadsMin;
};
extern ShareSizes Share;

}  // namespace detail

}  // namespace brisk::modStableQuick
