// What the sorts cost, counted in comparisons through the comparison helper.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "sort_test_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "word_input/code_page.h"

namespace brisk {
namespace {

using modStableQuick::StableSort;
using modStableQuick::StableSortIndexed;
using sort_test::Shape;

std::int64_t StringSortCost(const std::vector<std::string>& lines, bool expectUnmoved) {
    WordList words = WordList::FromLines(lines);
    const auto before = sort_test::HandlesOf(words);
    const std::int64_t cost =
        sort_test::ComparisonsDuring([&] { StableSort(words, 0, words.Upper()); });
    if (expectUnmoved) {
        EXPECT_EQ(sort_test::HandlesOf(words), before);
    }
    return cost;
}

std::int64_t IndexedSortCost(const std::vector<std::string>& lines, bool expectUnmoved) {
    const WordList words = WordList::FromLines(lines);
    IndexArray indices;
    indices.Create(0, words.Upper());
    const std::int64_t cost =
        sort_test::ComparisonsDuring([&] { StableSortIndexed(words, indices, 0, words.Upper()); });
    if (expectUnmoved) {
        for (std::int32_t p = 0; p <= words.Upper(); ++p) {
            EXPECT_EQ(indices[p], p);
        }
    }
    return cost;
}

// One partition and one block-insertion pass: 2 (n - 1) comparisons, nothing moved.
TEST(SortCost, SortedOrAllEqualRangeOfAtLeast65CostsTwoPerElement) {
    for (const Shape shape : {Shape::kSorted, Shape::kAllEqual}) {
        for (const std::int32_t n : {65, 66, 100, 1000, 4097, 100000}) {
            SCOPED_TRACE(std::string(sort_test::ShapeName(shape)) + ", n = " + std::to_string(n));
            const auto lines = sort_test::MakeLines(shape, n, 9);
            EXPECT_EQ(StringSortCost(lines, true), 2 * (n - 1));
            EXPECT_EQ(IndexedSortCost(lines, true), 2 * (n - 1));
        }
    }
}

// Ascending lines followed by the same lines descending: every partition
// settles the greatest line and its copy, n - 1 comparisons for a range of n,
// k^2 in all for n = 2k. The last range, the two copies of the smallest line,
// takes the small-range insertion in the indexed sort only (its right entry
// went after the pivot, while its left side is empty): one comparison more.
TEST(SortCost, AscendingThenDescendingCostsAQuarterOfNSquared) {
    for (const std::int32_t n : {2, 4, 10, 64, 66, 130, 400, 700, 800}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto lines = sort_test::MakeLines(Shape::kOrganPipe, n, 4);
        const std::int64_t quarter = std::int64_t{n} * n / 4;
        EXPECT_EQ(StringSortCost(lines, false), quarter);
        EXPECT_EQ(IndexedSortCost(lines, false), quarter + 1);
    }
}

// n / 2 copies of the greatest line followed by n / 2 smaller lines in
// ascending order: the all-low adjustment keeps this at about ten
// comparisons per element (8.6 for 200 elements, 12.3 for 100000), where
// settling one element per partition would cost n^2 / 2.
TEST(SortCost, CopiesOfTheGreatestLineThenAscendingCostAboutTenPerElement) {
    for (const std::int32_t n : {200, 2000, 20000, 100000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto lines = sort_test::MakeLines(Shape::kAllLow, n, 8);
        EXPECT_LE(StringSortCost(lines, false), 13 * std::int64_t{n});
        EXPECT_LE(IndexedSortCost(lines, false), 13 * std::int64_t{n});
    }
}

// The mirror shape for the all-high adjustment: larger lines, then from the
// middle element on a run of copies of the smallest line.
TEST(SortCost, CopiesOfTheSmallestLineFromTheMiddleStayCheap) {
    for (const std::int32_t n : {200, 20000, 99999}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto lines = sort_test::MakeLines(Shape::kAllHigh, n, 8);
        const auto bound = 3 * std::int64_t{n} * std::bit_width(static_cast<unsigned>(n));
        EXPECT_LE(StringSortCost(lines, false), bound);
        EXPECT_LE(IndexedSortCost(lines, false), bound);
    }
}

// Shuffled lines stay well inside the budget: the merge sort never takes over.
TEST(SortCost, ShuffledLinesNeverReachTheBudget) {
    const std::int64_t fallbacks = modStableQuick::detail::FallbackRanges;
    for (const Shape shape : {Shape::kRandom, Shape::kHeavyDuplicates, Shape::kReversed,
                              Shape::kNearlySorted, Shape::kSawtooth}) {
        SCOPED_TRACE(sort_test::ShapeName(shape));
        const auto lines = sort_test::MakeLines(shape, 100000, 12);
        EXPECT_LE(StringSortCost(lines, false), modStableQuick::detail::ComparisonBudget(100000));
        EXPECT_LE(IndexedSortCost(lines, false), modStableQuick::detail::ComparisonBudget(100000));
    }
    EXPECT_EQ(modStableQuick::detail::FallbackRanges, fallbacks);
}

bool InOrder(const WordList& words, const IndexArray* indices) {
    for (std::int32_t i = 1; i < words.Count(); ++i) {
        const std::string_view a = indices ? words[(*indices)[i - 1]] : words[i - 1];
        const std::string_view b = indices ? words[(*indices)[i]] : words[i];
        if (CompareCodes(a, b) > 0) {
            return false;
        }
        // Equal lines in input order: entries, or handles (offsets rise with position).
        if (a == b && (indices ? (*indices)[i - 1] > (*indices)[i]
                               : words.Slots()[i - 1] > words.Slots()[i])) {
            return false;
        }
    }
    return true;
}

// A million lines ascending and then descending would cost n^2/4 = 2.5e11
// comparisons; the budget hands the ranges to the merge sort, which bounds
// the call to a small multiple of n log2 n.
TEST(SortCost, MillionLinesAscendingThenDescendingStayWithinTheBudget) {
    const std::int32_t n = 1000000;
    std::vector<std::string> lines;
    lines.reserve(n);
    for (std::int32_t i = 0; i < n / 2; ++i) {
        lines.push_back(std::to_string(1000000 + i));
    }
    for (std::int32_t i = n / 2 - 1; i >= 0; --i) {
        lines.push_back(std::to_string(1000000 + i));
    }
    const std::int64_t budget = modStableQuick::detail::ComparisonBudget(n);
    const std::int64_t nLogN = std::int64_t{n} * std::bit_width(static_cast<unsigned>(n));
    const std::int64_t fallbacks = modStableQuick::detail::FallbackRanges;

    WordList words = WordList::FromLines(lines);
    const std::int64_t cost =
        sort_test::ComparisonsDuring([&] { StableSort(words, 0, words.Upper()); });
    EXPECT_LE(cost, budget + n + 2 * nLogN);
    EXPECT_GT(modStableQuick::detail::FallbackRanges, fallbacks);
    EXPECT_TRUE(InOrder(words, nullptr));

    const WordList fixed = WordList::FromLines(lines);
    IndexArray indices;
    const std::int64_t indexedCost =
        sort_test::ComparisonsDuring([&] { StableSortIndexed(fixed, indices, 0, n - 1); });
    EXPECT_LE(indexedCost, budget + n + 2 * nLogN);
    EXPECT_TRUE(InOrder(fixed, &indices));
}

}  // namespace
}  // namespace brisk
