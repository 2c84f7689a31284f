// The small routines of modStableQuick and the edge cases of its two sorts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sort_test_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"

namespace brisk {
namespace {

using namespace modStableQuick;

TEST(RunLimit, MatchesTheTable) {
    struct Case {
        std::int32_t n;
        std::int32_t limit;
    };
    // The pairs 200/201, 600/601 and 1000/1001 stand on both sides of a step. The limit does not
    // rise throughout: it drops from 79 to 67 between 29999 and 30000, and from 92 to 80 between
    // 39999 and 40000, so a change that makes it monotonic fails here.
    const Case cases[] = {
        {2, 4},      {65, 4},     {200, 4},      {201, 5},        {600, 5},    {601, 6},
        {1000, 6},   {1001, 7},   {1400, 7},     {1401, 8},       {2200, 9},   {5000, 16},
        {10000, 29}, {20000, 54}, {20001, 54},   {29999, 79},     {30000, 67}, {39999, 92},
        {40000, 80}, {50000, 93}, {100000, 158}, {1000000, 1328},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunLimit(c.n), c.limit) << "n = " << c.n;
    }
}

// The single-precision factor puts the step just after 200 + 400 i: with the
// exact 0.0025 the halves would round to the even neighbour instead.
TEST(RunLimit, StepsFallJustAfterTheHalves) {
    // For i = 1 the edge is 600: 600 * 0.0025 is exactly 1.5, which goes to the even 2, yet the
    // limit has to be 5 at 600 and become 6 at 601. The last edge is 200 + 400 * 39 = 15800, below
    // the sizes where the table shows the limit falling.
    for (std::int32_t i = 0; i < 40; ++i) {
        const std::int32_t edge = 200 + 400 * i;
        EXPECT_EQ(RunLimit(edge), 4 + i) << edge;
        EXPECT_EQ(RunLimit(edge + 1), 5 + i) << edge;
    }
}

// SortOrder may be 0 or already 1 here, depending on which tests of this program ran before. The
// first call has to leave 1 in both cases, and the second must not change it.
TEST(GetSortOrder, IsOneAndStaysOne) {
    EXPECT_EQ(GetSortOrder(), 1);
    EXPECT_EQ(SortOrder, 1);
    EXPECT_EQ(GetSortOrder(), 1);
    EXPECT_EQ(SortOrder, 1);
}

TEST(ValidArrayRange, NoArrayIsFalseAndLeavesTheBounds) {
    const WordList none;
    // Unusual start values, so that a bound written by mistake, such as 0 or -1, shows up in the
    // checks.
    std::int32_t lo = -7;
    std::int32_t hi = 99;
    EXPECT_FALSE(ValidArrayRange(none, lo, hi));
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(hi, 99);

    // An array that was created and then released counts as no array, just like one that was never
    // created.
    IndexArray released;
    released.Create(0, 3);
    released.Release();
    EXPECT_FALSE(ValidArrayRange(released, lo, hi));
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(hi, 99);
}

// The upper bound of an empty list is -1, so clamping takes hi from 10 to -1 while lo stays 0.
// True therefore says that an array is there, not that the range holds elements; a caller still
// has to compare lo with hi.
TEST(ValidArrayRange, EmptyArrayIsTrueAndLowersHiBelowLo) {
    const WordList empty = WordList::FromLines({});
    std::int32_t lo = 0;
    std::int32_t hi = 10;
    EXPECT_TRUE(ValidArrayRange(empty, lo, hi));
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, -1);
}

TEST(ValidArrayRange, ClampsToTheBounds) {
    IndexArray indices;
    indices.Create(5, 9);
    struct Case {
        std::int32_t lo, hi, wantLo, wantHi;
    };
    // lo is raised to the lower bound 5 and hi is lowered to the upper bound 9, each on its own.
    // For {20, 30} that leaves lo at 20, past the end, with hi at 9: a range beyond the array
    // comes out as lo > hi, hence empty.
    const Case cases[] = {
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 5, 9},
        {6, 8, 6, 8},
        {0, 7, 5, 7},
        {7, 100, 7, 9},
        {9, 5, 9, 5},  // not compared with each other
        {20, 30, 20, 9},
    };
    for (const Case& c : cases) {
        std::int32_t lo = c.lo;
        std::int32_t hi = c.hi;
        EXPECT_TRUE(ValidArrayRange(indices, lo, hi));
        EXPECT_EQ(lo, c.wantLo);
        EXPECT_EQ(hi, c.wantHi);
    }
}

TEST(EnsureScratch, GrowsOnlyForALargerRequest) {
    ScratchArray<std::int32_t> first;
    ScratchArray<std::int32_t> second;
    std::int32_t cap = 0;
    // A request of 0 does not exceed the capacity 0, so nothing is allocated.
    EnsureScratch(first, second, cap, 0);
    EXPECT_FALSE(first.HasStorage());
    EXPECT_EQ(cap, 0);

    EnsureScratch(first, second, cap, 40);
    EXPECT_EQ(cap, 40);
    // The capacity is the highest index, not the number of entries: 40 stands for the entries 0 to
    // 40.
    EXPECT_EQ(first.Highest(), 40);
    EXPECT_EQ(second.Highest(), 40);
    // The address is kept because the capacity alone would not reveal a reallocation of the same
    // size.
    const std::int32_t* kept = first.Data();
    EnsureScratch(first, second, cap, 40);
    EnsureScratch(first, second, cap, 12);
    EXPECT_EQ(cap, 40);
    EXPECT_EQ(first.Data(), kept);
    EXPECT_EQ(second.Highest(), 40);

    // One more than the capacity is enough to grow, and both arrays of the pair grow together,
    // since one cap describes them both.
    EnsureScratch(first, second, cap, 41);
    EXPECT_EQ(cap, 41);
    EXPECT_EQ(first.Highest(), 41);
    EXPECT_EQ(second.Highest(), 41);
}

TEST(EnsureScratch, SlotBuffersServeBothWidths) {
    SlotBuffer low;
    SlotBuffer high;
    std::int32_t cap = 0;
    EnsureScratch(low, high, cap, 9);
    EXPECT_EQ(low.Highest(), 9);
    Handle* handles = low.Slots<Handle>();
    for (int i = 0; i <= 9; ++i) {
        // Values at the top of the Handle range use its high bits, and the highest index, 9, is
        // written too: a buffer sized for narrower entries would be too small for this loop.
        handles[i] = ~Handle{0} - static_cast<Handle>(i);
    }
    EXPECT_EQ(handles[9], ~Handle{0} - 9);
    // The same storage now serves as index entries. Each one is written before it is read, so
    // nothing depends on what the handles left there.
    std::int32_t* entries = low.Slots<std::int32_t>();
    for (int i = 0; i <= 9; ++i) {
        entries[i] = -i;
    }
    EXPECT_EQ(entries[9], -9);
}

// Capacities only grow: a smaller sort after a larger one keeps them.
TEST(EnsureScratch, SortsLeaveCapacitiesAtTheLargestRequest) {
    WordList big = WordList::FromLines(sort_test::MakeLines(sort_test::Shape::kRandom, 5000, 3));
    StableSort(big, 0, 4999);
    const std::int32_t stack = StackCap;
    const std::int32_t merge = MergeCap;
    const std::int32_t buf = BufCap;
    // 5000 / 64 + 32 is 78 + 32 = 110. These are lower limits, not equalities, because the module
    // state outlives a test: an earlier sort in this program may have left larger capacities, and
    // the range stack can grow beyond its request.
    EXPECT_GE(stack, 5000 / 64 + 32);
    EXPECT_GE(merge, 5000 / 64 + 32);
    EXPECT_GE(buf, 5000);
    EXPECT_EQ(BufLow.Highest(), BufCap);
    EXPECT_EQ(BufHigh.Highest(), BufCap);

    // Three elements would need just 3 / 64 + 32 = 32 stack entries and 3 slots. Both sorts run
    // because they share the module's scratch arrays, so each has to leave the capacities alone.
    WordList small = WordList::FromLines({"b", "a", "c"});
    StableSort(small, 0, 2);
    const WordList fixed = WordList::FromLines({"b", "a", "c"});
    IndexArray indices;
    StableSortIndexed(fixed, indices, 0, 2);
    EXPECT_EQ(StackCap, stack);
    EXPECT_EQ(MergeCap, merge);
    EXPECT_EQ(BufCap, buf);
}

TEST(PrepareIndex, FreshIndexIsFilledWithThePositions) {
    IndexArray indices;
    PrepareIndex(indices, 3, 8);
    ASSERT_TRUE(indices.HoldsArray());
    EXPECT_EQ(indices.Lower(), 3);
    EXPECT_EQ(indices.Upper(), 8);
    for (std::int32_t p = 3; p <= 8; ++p) {
        EXPECT_EQ(indices[p], p);
    }

    // Create leaves the entries at 0, and 0 at both ends is taken as an index not filled yet, so
    // this one gets its positions although its bounds already fit.
    IndexArray zeros;
    zeros.Create(0, 9);
    PrepareIndex(zeros, 0, 9);
    for (std::int32_t p = 0; p <= 9; ++p) {
        EXPECT_EQ(zeros[p], p);
    }
}

TEST(PrepareIndex, PermutationWithNonZeroAtHiIsKept) {
    IndexArray indices;
    indices.Create(0, 4);
    // A 0 stands inside but at neither end, so the order counts as already held.
    const std::int32_t perm[] = {3, 0, 4, 1, 2};
    for (std::int32_t p = 0; p <= 4; ++p) {
        indices[p] = perm[p];
    }
    PrepareIndex(indices, 0, 4);
    for (std::int32_t p = 0; p <= 4; ++p) {
        EXPECT_EQ(indices[p], perm[p]);
    }
}

TEST(PrepareIndex, EnlargedIndexFillsOnlyItsNewTailUnlessEntryLoIsZero) {
    IndexArray indices;
    indices.Create(0, 9);
    const std::int32_t perm[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    for (std::int32_t p = 0; p <= 9; ++p) {
        indices[p] = perm[p];
    }
    // Entry 0 is 9, so the order in entries 0 to 9 survives the enlargement, including the 0 in
    // entry 9. The fill starts after the old upper bound, not at the first zero.
    PrepareIndex(indices, 0, 14);
    ASSERT_EQ(indices.Upper(), 14);
    for (std::int32_t p = 0; p <= 9; ++p) {
        EXPECT_EQ(indices[p], perm[p]);
    }
    for (std::int32_t p = 10; p <= 14; ++p) {
        EXPECT_EQ(indices[p], p);
    }

    IndexArray zeroFirst;
    zeroFirst.Create(0, 9);
    for (std::int32_t p = 0; p <= 9; ++p) {
        // The entries are 0, 3, 6, 9, 2, 5, 8, 1, 4, 7, a valid permutation. After the
        // enlargement, though, entry 0 and the new entry 14 are both 0, which looks like a fresh
        // index, so the order is replaced. An order that begins with position 0 does not survive
        // an enlargement.
        zeroFirst[p] = (p * 3) % 10;  // entry 0 is 0
    }
    PrepareIndex(zeroFirst, 0, 14);
    for (std::int32_t p = 0; p <= 14; ++p) {
        EXPECT_EQ(zeroFirst[p], p);
    }
}

TEST(PrepareIndex, LowerBoundAboveLoCreatesTheIndexAnew) {
    IndexArray indices;
    indices.Create(5, 20);
    for (std::int32_t p = 5; p <= 20; ++p) {
        // 25 - p runs from 20 down to 5 and never equals p, because 25 is odd, so an old entry
        // carried over would fail the check below.
        indices[p] = 25 - p;
    }
    // The array starts at 5 but the range at 2, so it is made anew with exactly the bounds 2 and
    // 12: the upper bound falls from 20 and the old order is lost.
    PrepareIndex(indices, 2, 12);
    EXPECT_EQ(indices.Lower(), 2);
    EXPECT_EQ(indices.Upper(), 12);
    for (std::int32_t p = 2; p <= 12; ++p) {
        EXPECT_EQ(indices[p], p);
    }
}

TEST(PrepareIndex, ZeroAtBothEndsRefillsEverything) {
    IndexArray indices;
    indices.Create(0, 6);
    // Not a permutation, as 0 occurs twice. The non-zero entries between do not protect the index,
    // since the two ends decide.
    const std::int32_t entries[] = {0, 5, 4, 3, 2, 1, 0};
    for (std::int32_t p = 0; p <= 6; ++p) {
        indices[p] = entries[p];
    }
    PrepareIndex(indices, 0, 6);
    for (std::int32_t p = 0; p <= 6; ++p) {
        EXPECT_EQ(indices[p], p);
    }
}

TEST(StableSortIndexed, FreshIndexOfFourWords) {
    const WordList words = WordList::FromLines({"b", "a", "b", "a"});
    IndexArray indices;
    indices.Create(0, 3);
    StableSortIndexed(words, indices, 0, 3);
    const std::vector<std::int32_t> got(indices.Data(), indices.Data() + 4);
    EXPECT_EQ(got, (std::vector<std::int32_t>{1, 3, 0, 2}));
}

TEST(StableSortIndexed, OneEntryIsLeftUnprepared) {
    const WordList words = WordList::FromLines({"z", "y"});
    IndexArray indices;
    indices.Create(0, 1);
    // One entry needs no sorting, and the call returns before it prepares the index: entry 1 stays
    // 0 instead of becoming 1. A caller cannot count on a filled index after such a call.
    StableSortIndexed(words, indices, 1, 1);
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[1], 0);

    IndexArray none;
    StableSortIndexed(words, none, 0, 0);
    EXPECT_FALSE(none.HoldsArray());
    StableSortIndexed(WordList(), none, 0, 1);  // the list holds no array
    EXPECT_FALSE(none.HoldsArray());
}

// A sorted index keeps its entries, so a second call starts from the order
// the first left: sorting again changes nothing, and an order given by the
// caller decides among equal lines.
TEST(StableSortIndexed, StartsFromAnOrderAlreadyHeld) {
    const WordList words = WordList::FromLines({"b", "a", "b", "a", "c"});
    IndexArray indices;
    indices.Create(0, 4);
    // Position 3 comes before 1 among the lines "a", and 2 before 0 among the lines "b", which
    // gives {3, 1, 2, 0, 4}; starting from plain positions would give {1, 3, 0, 2, 4}. The 0 in
    // the last entry causes no refill because the first entry is 3.
    const std::int32_t given[] = {3, 4, 2, 1, 0};
    for (std::int32_t p = 0; p <= 4; ++p) {
        indices[p] = given[p];
    }
    StableSortIndexed(words, indices, 0, 4);
    std::vector<std::int32_t> got(indices.Data(), indices.Data() + 5);
    EXPECT_EQ(got, (std::vector<std::int32_t>{3, 1, 2, 0, 4}));
    StableSortIndexed(words, indices, 0, 4);
    got.assign(indices.Data(), indices.Data() + 5);
    EXPECT_EQ(got, (std::vector<std::int32_t>{3, 1, 2, 0, 4}));
}

TEST(StableSort, TinyRanges) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // The cases of "a", "b" and "c" cover all six orders of three distinct lines.
    const std::vector<Case> cases = {
        {{"b", "a"}, {"a", "b"}},
        {{"a", "b"}, {"a", "b"}},
        {{"a", "a"}, {"a", "a"}},
        {{"a", "b", "c"}, {"a", "b", "c"}},
        {{"c", "b", "a"}, {"a", "b", "c"}},
        {{"b", "c", "a"}, {"a", "b", "c"}},
        {{"c", "a", "b"}, {"a", "b", "c"}},
        {{"a", "c", "b"}, {"a", "b", "c"}},
        {{"b", "a", "c"}, {"a", "b", "c"}},
        {{"", "\x80", "\xff"}, {"", "\xff", "\x80"}},  // U+00FF before U+20AC
    };
    for (const Case& c : cases) {
        WordList words = WordList::FromLines(c.in);
        StableSort(words, 0, words.Upper());
        std::vector<std::string> got;
        got.reserve(c.in.size());
        for (std::int32_t i = 0; i < words.Count(); ++i) {
            got.emplace_back(words[i]);
        }
        EXPECT_EQ(got, c.out);
    }
}

TEST(StableSort, EmptyAndSingleRangesChangeNothing) {
    WordList words = WordList::FromLines({"b", "a"});
    const auto before = sort_test::HandlesOf(words);
    const std::int64_t compares = sort_test::ComparisonsDuring([&] {
        StableSort(words, 1, 1);
        StableSort(words, 1, 0);
        // The upper bound is 1, so hi is clamped from 9 to 1 while lo stays 5, and the range is
        // empty.
        StableSort(words, 5, 9);
    });
    EXPECT_EQ(compares, 0);
    EXPECT_EQ(sort_test::HandlesOf(words), before);
    WordList none;
    StableSort(none, 0, 5);
    EXPECT_FALSE(none.HoldsArray());
    EXPECT_EQ(HandleView.first, nullptr);
}

}  // namespace
}  // namespace brisk
