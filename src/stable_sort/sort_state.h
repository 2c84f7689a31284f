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

// The work that one call on n elements may spend in the quicksort before the
// merge sort takes over, in comparisons.
std::int64_t ComparisonBudget(std::int64_t n) noexcept;

}  // namespace detail

}  // namespace brisk::modStableQuick
