// Inputs and reference results for the tests of modStableQuick.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "word_input/word_list.h"

namespace brisk::sort_test {

enum class Shape {
    kRandom,           // distinct-ish random lines, bytes of the whole range
    kHeavyDuplicates,  // five distinct lines, random order
    kAllEqual,
    kSorted,         // distinct, ascending
    kReversed,       // distinct, descending
    kOrganPipe,      // ascending, then the same lines descending
    kAllLow,         // copies of the greatest line, then smaller lines ascending
    kAllHigh,        // larger lines, then copies of the smallest, then larger ones
    kSawtooth,       // ascending runs of 17 lines, again and again
    kHighBytes,      // bytes 0x7F .. 0xA0 and 0xFF, whose code order differs from byte order
    kNearlySorted,   // ascending with a few far swaps
    kTwoSortedRuns,  // two ascending lists in a row, the lines of the first in both
};

const char* ShapeName(Shape shape);
std::vector<Shape> AllShapes();

// n lines of the given shape, deterministic in seed.
std::vector<std::string> MakeLines(Shape shape, std::int32_t n, std::uint32_t seed);

// Distinct lines in ascending code order.
std::vector<std::string> SortedDistinct(std::int32_t n, std::uint32_t seed);

// Positions 0 .. n-1 ordered by std::stable_sort on the lines decoded to
// 16-bit codes: the order both sorts must produce.
std::vector<std::int32_t> ReferenceOrder(const std::vector<std::string>& lines);

// Lines on which each partition settles the three greatest lines of its range
// and pushes a range of two: the range stack needs about n / 3 entries.
std::vector<std::string> DeepStackLines(std::int32_t n);

std::vector<Handle> HandlesOf(const WordList& words);

// Comparisons that the sorts make while `run` runs.
std::int64_t ComparisonsDuring(const std::function<void()>& run);

// Share sizes small enough that lists of a few hundred lines make tasks and
// chunked partitions, and threads start for any list of two lines or more.
inline constexpr modStableQuick::detail::ShareSizes kSmallShares = {
    /*spawnMin=*/64, /*partitionMin=*/256, /*partitionChunk=*/48, /*threadsMin=*/2};

// Sets the sorts' thread count and share sizes for one scope.
class Sharing {
  public:
    Sharing(unsigned threads, const modStableQuick::detail::ShareSizes& share)
        : threads_(modStableQuick::SortThreads), share_(modStableQuick::detail::Share) {
        modStableQuick::SetSortThreads(threads);
        modStableQuick::detail::Share = share;
    }
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;
    ~Sharing() {
        modStableQuick::SetSortThreads(threads_);
        modStableQuick::detail::Share = share_;
    }

  private:
    unsigned threads_;
    modStableQuick::detail::ShareSizes share_;
};

}  // namespace brisk::sort_test
