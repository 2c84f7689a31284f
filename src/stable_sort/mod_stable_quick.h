// modStableQuick: stable, non-recursive quicksorts of a word list, in place
// or through an index array, with the scratch workspace they keep for the
// life of the process.
//
// Both sorts partition through two buffers (each element is copied, in scan
// order, to the side of the pivot where it belongs, and the buffers are
// copied back around the pivot), so equal lines keep their input order. An
// explicit range stack replaces recursion. Ranges of more than 64 elements
// get adaptive steps: a block-insertion pass when a partition left the range
// as it was, and an adjustment when it sent every element to one side.
//
// The module is not reentrant: its settings and scratch arrays are
// process-wide (sort_state.h), and only one sort may run at a time. A call on
// a large list shares its work out among worker threads (sort_engine.h); it
// returns when they are all done.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>

#include "word_input/word_list.h"

namespace brisk::modStableQuick {

// The comparison result that means "sorts after"; 1 (ascending) once any sort
// of two or more elements has run. Sets it on first use.
std::int32_t GetSortOrder() noexcept;

// An array with explicit signed 32-bit bounds that may hold no array at all.
template <class A>
concept BoundedArray = requires(const A& a) {
    { a.HoldsArray() } -> std::convertible_to<bool>;
    { a.Lower() } -> std::convertible_to<std::int32_t>;
    { a.Upper() } -> std::convertible_to<std::int32_t>;
};

// False, with lo and hi unchanged, when `array` holds no array. Otherwise
// true, with lo raised to the lower bound when below it and hi lowered to the
// upper bound when above it. lo and hi are not compared with each other: an
// array with no elements (upper = lower - 1) leaves hi below lo.
template <BoundedArray A>
bool ValidArrayRange(const A& array, std::int32_t& lo, std::int32_t& hi) noexcept {
    if (!array.HoldsArray()) {
        return false;
    }
    const std::int32_t lower = array.Lower();
    const std::int32_t upper = array.Upper();
    if (lo < lower) {
        lo = lower;
    }
    if (hi > upper) {
        hi = upper;
    }
    return true;
}

// How many elements beyond its first a run that the block-insertion pass
// moves as one block may hold, for a range of n elements: 4 up to 200
// elements, one more every 400, less 12 at 30000 and every further 10000.
std::int32_t RunLimit(std::int32_t n) noexcept;

// Makes `indices` cover lo .. hi (lo < hi) and, when it is fresh (entry hi is
// 0), fills it with the positions themselves so that a sort starts from the
// input order. An index that already holds an order (entry hi not 0) is left
// as it is; an enlarged one has only its new tail filled unless its entry lo
// is 0.
void PrepareIndex(IndexArray& indices, std::int32_t lo, std::int32_t hi);

// Workers that each later sort call may use; 0 (the default) is every
// processor the process may run on, 1 the one-thread run. The order a sort
// leaves, and every comparison it makes, are the same at every count.
void SetSortThreads(unsigned threads) noexcept;

// The workers that a pass over n elements of a sorted list is shared out to:
// those a sort of n elements would use (SortThreads; one for a small list).
unsigned PassWorkers(std::int32_t n);

// Calls piece(from, to) for consecutive pieces [from, to) of [0, n), n units
// of `unit` elements each, on PassWorkers(n * unit) workers, and returns when
// all have returned. A piece covers whole units, about as many elements as a
// chunk of a shared partition. A piece must not throw, nor depend on what
// another piece does. For the output passes, which read a sorted list and
// each write their own entries.
void ShareOut(std::int32_t n, std::int32_t unit,
              const std::function<void(std::int32_t from, std::int32_t to)>& piece);

// The elements of a chunk of a shared partition, which a pass that shares
// out pieces of its own sizes them by.
std::int32_t PassChunk() noexcept;

// Calls piece(p) for p = 0 .. pieces - 1, each once, on up to `workers`
// workers, and returns when all have returned; the same rules as ShareOut.
void SharePieces(std::int32_t pieces, unsigned workers,
                 const std::function<void(std::int32_t piece)>& piece);

// Sorts elements lo .. hi of `words` (clamped to its bounds) in place, in
// ascending binary order of the lines; equal lines keep their order. Only
// handles move: no line is copied, allocated or released.
void StableSort(WordList& words, std::int32_t lo, std::int32_t hi);

// Orders entries lo .. hi of `indices` (lo and hi clamped to the bounds of
// `words`) by the lines of `words` they name; entries with equal lines keep
// their order. PrepareIndex runs first, so a fresh index (all 0) is filled
// with the positions.
void StableSortIndexed(const WordList& words, IndexArray& indices, std::int32_t lo,
                       std::int32_t hi);

}  // namespace brisk::modStableQuick
