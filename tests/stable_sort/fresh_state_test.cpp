// The module state of a process in which no sort has run yet, and how the
// first calls set it up. A program of its own: every other test sorts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sort_test_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"

namespace brisk {
namespace {

using namespace modStableQuick;

void ExpectCapacities(std::int32_t stack, std::int32_t merge, std::int32_t buf) {
    EXPECT_EQ(StackCap, stack);
    EXPECT_EQ(MergeCap, merge);
    EXPECT_EQ(BufCap, buf);
    for (const auto* pair : {&StackLo, &StackHi}) {
        EXPECT_EQ(pair->Highest(), stack == 0 ? -1 : stack);
    }
    for (const auto* pair : {&MergeLo, &MergeHi}) {
        EXPECT_EQ(pair->Highest(), merge == 0 ? -1 : merge);
    }
    for (const auto* pair : {&BufLow, &BufHigh}) {
        EXPECT_EQ(pair->Highest(), buf == 0 ? -1 : buf);
    }
}

TEST(FreshProcess, FirstSortsSetUpTheWorkspace) {
    EXPECT_EQ(CompareMode, 0);
    EXPECT_EQ(SortOrder, 0);
    EXPECT_EQ(HandleView.first, nullptr);
    ExpectCapacities(0, 0, 0);

    // Calls on fewer than two elements, or on no array, change nothing.
    WordList one = WordList::FromLines({"only"});
    StableSort(one, 0, 0);
    StableSort(one, -5, 5);
    WordList none;
    StableSort(none, 0, 10);
    IndexArray indices;
    StableSortIndexed(one, indices, 0, 5);
    EXPECT_FALSE(indices.HoldsArray());
    WordList empty = WordList::FromLines({});
    StableSort(empty, 0, 10);
    EXPECT_EQ(SortOrder, 0);
    ExpectCapacities(0, 0, 0);

    // Two elements: n \ 64 + 32 = 32 entries in each stack pair, 2 slots.
    WordList two = WordList::FromLines({"b", "a"});
    StableSort(two, 0, 1);
    EXPECT_EQ(SortOrder, 1);
    EXPECT_EQ(two[0], "a");
    EXPECT_EQ(HandleView.first, nullptr);  // detached again
    ExpectCapacities(32, 32, 2);

    // 640 elements: 42 entries; the buffers follow the element count.
    const auto lines = sort_test::MakeLines(sort_test::Shape::kRandom, 640, 1);
    const WordList fixed = WordList::FromLines(lines);
    IndexArray order;
    StableSortIndexed(fixed, order, 0, 639);
    ExpectCapacities(42, 42, 640);

    // Smaller again: nothing shrinks.
    WordList three = WordList::FromLines({"c", "b", "a"});
    StableSort(three, 0, 2);
    ExpectCapacities(42, 42, 640);

    EXPECT_EQ(SortOrder, 1);
}

// The partitions of these lines need about n / 3 range-stack entries; the
// stack grows beyond n \ 64 + 32 and keeps the entries it held.
TEST(FreshProcess, RangeStackGrowsBeyondItsRequest) {
    const std::int32_t n = 700;
    const auto lines = sort_test::DeepStackLines(n);
    WordList words = WordList::FromLines(lines);
    const std::int32_t before = StackCap;
    ASSERT_LE(before, n / 64 + 32);
    StableSort(words, 0, n - 1);
    EXPECT_GT(StackCap, n / 64 + 32);
    EXPECT_EQ(StackLo.Highest(), StackCap);
    EXPECT_EQ(StackHi.Highest(), StackCap);
    const auto order = sort_test::ReferenceOrder(lines);
    WordList expected = WordList::FromLines(lines);
    for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(words[i], expected[order[static_cast<std::size_t>(i)]]);
    }
}

}  // namespace
}  // namespace brisk
