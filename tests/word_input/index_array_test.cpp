// IndexArray: new entries are 0 however the memory was used before, at
// every size (large arrays take pages straight from the system), and copies,
// moves and enlargements keep what they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "word_input/large_array.h"
#include "word_input/word_list.h"

namespace brisk {
namespace {

bool AllZero(const IndexArray& a) {
    return std::all_of(a.Data(), a.Data() + (std::int64_t{a.Upper()} - a.Lower() + 1),
                       [](std::int32_t v) { return v == 0; });
}

void FillWith(IndexArray& a, std::int32_t value) {
    std::fill(a.Data(), a.Data() + (std::int64_t{a.Upper()} - a.Lower() + 1), value);
}

// Sizes below and above the one from which arrays come from the system in
// huge pages.
constexpr std::int32_t kLarge =
    static_cast<std::int32_t>(kHugePageThreshold / sizeof(std::int32_t)) + 12345;

TEST(IndexArray, CreatedEntriesAreZeroEvenWhereTheMemoryWasUsed) {
    for (const std::int32_t n : {1, 100, 70000, kLarge}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        for (int round = 0; round < 3; ++round) {
            IndexArray a;
            a.Create(5, 5 + n - 1);
            ASSERT_TRUE(a.HoldsArray());
            EXPECT_EQ(a.Lower(), 5);
            EXPECT_EQ(a.Upper(), 5 + n - 1);
            EXPECT_TRUE(AllZero(a));
            FillWith(a, 0x5A5A5A5A);  // freed dirty: the next round's may reuse it
            a.Create(5, 5 + n - 1);   // created anew over a dirty one
            EXPECT_TRUE(AllZero(a));
            FillWith(a, -1);
        }
    }
}

TEST(IndexArray, EnlargeKeepsTheEntriesAndZeroesTheNewOnes) {
    for (const std::int32_t n : {3, kLarge}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        IndexArray a;
        a.Create(-2, -2 + n - 1);
        for (std::int32_t i = a.Lower(); i <= a.Upper(); ++i) {
            a[i] = i * 3 + 1;
        }
        const std::int32_t oldUpper = a.Upper();
        a.Enlarge(oldUpper + n);
        EXPECT_EQ(a.Lower(), -2);
        EXPECT_EQ(a.Upper(), oldUpper + n);
        bool kept = true;
        bool zeroed = true;
        for (std::int32_t i = a.Lower(); i <= a.Upper(); ++i) {
            kept = kept && (i > oldUpper || a[i] == i * 3 + 1);
            zeroed = zeroed && (i <= oldUpper || a[i] == 0);
        }
        EXPECT_TRUE(kept);
        EXPECT_TRUE(zeroed);
    }
}

TEST(IndexArray, CopiesAreDeepAndMovesLeaveNoArray) {
    IndexArray a;
    a.Create(10, 12);
    a[10] = 7;
    a[12] = 9;
    IndexArray copy = a;
    copy[10] = 1;
    EXPECT_EQ(a[10], 7);
    EXPECT_EQ(copy[12], 9);
    EXPECT_EQ(copy.Lower(), 10);
    EXPECT_EQ(copy.Upper(), 12);
    IndexArray assigned;
    assigned = a;
    EXPECT_EQ(assigned[12], 9);
    IndexArray moved = std::move(a);
    EXPECT_EQ(moved[10], 7);
    // Moved from on purpose: it must hold no array.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(a.HoldsArray());
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(a.Upper(), a.Lower() - 1);
    const IndexArray none;
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
    const IndexArray copyOfNone = none;
    EXPECT_FALSE(copyOfNone.HoldsArray());
    moved.Release();
    EXPECT_FALSE(moved.HoldsArray());
}

}  // namespace
}  // namespace brisk
