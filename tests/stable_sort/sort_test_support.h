// Inputs and reference results for the tests of modStableQuick.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace brisk::sort_test
