// What the sorts cost, counted in comparisons through the comparison helper,
// on the calling thread alone and on four workers: the count is the same.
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

// One thread with the real share sizes; one thread and four workers with
// sizes small enough that these lists make tasks and chunked partitions.
struct Workers {
    unsigned threads;
    bool smallShares;
};

class SortCost : public testing::TestWithParam<Workers> {
  protected:
    SortCost()
        : sharing_(GetParam().threads, GetParam().smallShares ? sort_test::kSmallShares
                                                              : modStableQuick::detail::Share) {}

  private:
    sort_test::Sharing sharing_;
};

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
TEST_P(SortCost, SortedOrAllEqualRangeOfAtLeast65CostsTwoPerElement) {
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
TEST_P(SortCost, AscendingThenDescendingCostsAQuarterOfNSquared) {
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
TEST_P(SortCost, CopiesOfTheGreatestLineThenAscendingCostAboutTenPerElement) {
    for (const std::int32_t n : {200, 2000, 20000, 100000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto lines = sort_test::MakeLines(Shape::kAllLow, n, 8);
        EXPECT_LE(StringSortCost(lines, false), 13 * std::int64_t{n});
        EXPECT_LE(IndexedSortCost(lines, false), 13 * std::int64_t{n});
    }
}

// The mirror shape for the all-high adjustment: larger lines, then from the
// middle element on a run of copies of the smallest line.
TEST_P(SortCost, CopiesOfTheSmallestLineFromTheMiddleStayCheap) {
    for (const std::int32_t n : {200, 20000, 99999}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto lines = sort_test::MakeLines(Shape::kAllHigh, n, 8);
        const auto bound = 3 * std::int64_t{n} * std::bit_width(static_cast<unsigned>(n));
        EXPECT_LE(StringSortCost(lines, false), bound);
        EXPECT_LE(IndexedSortCost(lines, false), bound);
    }
}

// Shuffled lines stay well inside the budget and never split lopsidedly
// for long; inputs with few distinct lines or long sorted runs may have some
// ranges merge sorted for lopsided splits, but none reaches the budget.
TEST_P(SortCost, CommonShapesNeverReachTheBudget) {
    namespace d = modStableQuick::detail;
    const std::int64_t fallbacks = d::FallbackRanges;
    for (const Shape shape : {Shape::kRandom, Shape::kHeavyDuplicates, Shape::kReversed,
                              Shape::kNearlySorted, Shape::kSawtooth, Shape::kHighBytes}) {
        SCOPED_TRACE(sort_test::ShapeName(shape));
        const std::int64_t lopsided = d::LopsidedRanges;
        const auto lines = sort_test::MakeLines(shape, 50000, 12);
        EXPECT_LE(StringSortCost(lines, false), d::ComparisonBudget(50000));
        EXPECT_LE(IndexedSortCost(lines, false), d::ComparisonBudget(50000));
        if (shape == Shape::kRandom || shape == Shape::kHighBytes || shape == Shape::kReversed) {
            EXPECT_EQ(d::LopsidedRanges, lopsided);
        }
    }
    EXPECT_EQ(d::FallbackRanges, fallbacks);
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

std::vector<std::string> AscendingThenDescending(std::int32_t n) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n / 2; ++i) {
        lines.push_back(std::to_string(1000000 + i));
    }
    for (std::int32_t i = n / 2 - 1; i >= 0; --i) {
        lines.push_back(std::to_string(1000000 + i));
    }
    return lines;
}

std::int64_t NLog2N(std::int32_t n) {
    return std::int64_t{n} * std::bit_width(static_cast<unsigned>(n));
}

// A million lines ascending and then descending would cost n^2/4 = 2.5e11
// comparisons. Its large ranges split off two lines per partition and are
// merge sorted after a few such partitions; the call stays within its budget.
TEST_P(SortCost, MillionLinesAscendingThenDescendingStayWithinTheBudget) {
    namespace d = modStableQuick::detail;
    const std::int32_t n = 1000000;
    const std::int64_t merged = d::FallbackRanges + d::LopsidedRanges;
    WordList words = WordList::FromLines(AscendingThenDescending(n));
    const std::int64_t cost =
        sort_test::ComparisonsDuring([&] { StableSort(words, 0, words.Upper()); });
    EXPECT_LE(cost, d::ComparisonBudget(n));
    EXPECT_LE(cost, 2 * NLog2N(n));
    EXPECT_GT(d::FallbackRanges + d::LopsidedRanges, merged);
    EXPECT_TRUE(InOrder(words, nullptr));

    const WordList fixed = WordList::FromLines(AscendingThenDescending(n / 4));
    IndexArray indices;
    const std::int64_t indexedCost =
        sort_test::ComparisonsDuring([&] { StableSortIndexed(fixed, indices, 0, n / 4 - 1); });
    EXPECT_LE(indexedCost, d::ComparisonBudget(n / 4));
    EXPECT_TRUE(InOrder(fixed, &indices));
}

// Two sorted lists one after the other: partitions of such ranges split off
// slivers, and those ranges are merge sorted after a few of them.
TEST_P(SortCost, TwoSortedRunsAreMergedAfterAFewLopsidedSplits) {
    namespace d = modStableQuick::detail;
    const std::int32_t n = 100000;
    const auto lines = sort_test::MakeLines(Shape::kTwoSortedRuns, n, 21);
    const std::int64_t lopsided = d::LopsidedRanges;
    const std::int64_t fallbacks = d::FallbackRanges;
    EXPECT_LE(StringSortCost(lines, false), 2 * NLog2N(n));
    EXPECT_LE(IndexedSortCost(lines, false), 2 * NLog2N(n));
    EXPECT_GT(d::LopsidedRanges, lopsided);
    EXPECT_EQ(d::FallbackRanges, fallbacks);
}

// Ranges of at most 4096 elements are never merged for lopsided splits, so
// this list of 4000 lines runs the quicksort until the budget is spent
// (n^2/4 = 4e6 comparisons against a budget of 323 072); the merge sort
// finishes the ranges left, the range stack included.
TEST_P(SortCost, BudgetHandsTheRestToTheMergeSort) {
    namespace d = modStableQuick::detail;
    for (const std::int32_t n : {4000, 4096}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const std::int64_t fallbacks = d::FallbackRanges;
        const std::int64_t lopsided = d::LopsidedRanges;
        WordList words = WordList::FromLines(AscendingThenDescending(n));
        const std::int64_t cost =
            sort_test::ComparisonsDuring([&] { StableSort(words, 0, words.Upper()); });
        EXPECT_LE(cost, d::ComparisonBudget(n) + n + 2 * NLog2N(n));
        EXPECT_GT(d::FallbackRanges, fallbacks);
        EXPECT_EQ(d::LopsidedRanges, lopsided);
        EXPECT_TRUE(InOrder(words, nullptr));

        const WordList fixed = WordList::FromLines(AscendingThenDescending(n));
        IndexArray indices;
        const std::int64_t indexedCost =
            sort_test::ComparisonsDuring([&] { StableSortIndexed(fixed, indices, 0, n - 1); });
        EXPECT_LE(indexedCost, d::ComparisonBudget(n) + n + 2 * NLog2N(n));
        EXPECT_TRUE(InOrder(fixed, &indices));
    }
}

// The budget's fallback in the middle of the range stack: the deep-stack
// lines of 3000 elements push hundreds of ranges before the budget runs out.
TEST_P(SortCost, BudgetFinishesTheRangesOnTheStack) {
    namespace d = modStableQuick::detail;
    const std::int32_t n = 3000;
    const auto lines = sort_test::DeepStackLines(n);
    const std::int64_t fallbacks = d::FallbackRanges;
    WordList words = WordList::FromLines(lines);
    StableSort(words, 0, n - 1);
    EXPECT_GT(d::FallbackRanges, fallbacks + 1);  // the current range and stacked ones
    const auto order = sort_test::ReferenceOrder(lines);
    const WordList original = WordList::FromLines(lines);
    for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(words[i], original[order[static_cast<std::size_t>(i)]]);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, SortCost,
                         testing::Values(Workers{1, false}, Workers{1, true}, Workers{4, true}),
                         [](const testing::TestParamInfo<Workers>& info) {
                             return std::to_string(info.param.threads) +
                                    (info.param.smallShares ? "ThreadsSmallShares" : "Thread");
                         });

}  // namespace
}  // namespace brisk
