// Both sorts against std::stable_sort on the same order, over many shapes
// and sizes; handles and index entries must come out exactly in the
// reference order, which also checks that equal lines kept their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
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

const std::vector<std::int32_t> kSizes = {2,  3,  4,  5,   7,   63,   64,
                                          65, 66, 67, 100, 129, 1000, 100000};

void ExpectStringSortMatches(const std::vector<std::string>& lines) {
    WordList words = WordList::FromLines(lines);
    const std::vector<Handle> before = sort_test::HandlesOf(words);
    const std::vector<std::int32_t> order = sort_test::ReferenceOrder(lines);
    std::vector<Handle> expected;
    expected.reserve(order.size());
    for (const std::int32_t p : order) {
        expected.push_back(before[static_cast<std::size_t>(p)]);
    }
    StableSort(words, words.Lower(), words.Upper());
    ASSERT_EQ(sort_test::HandlesOf(words), expected);
}

void ExpectIndexedSortMatches(const std::vector<std::string>& lines) {
    const WordList words = WordList::FromLines(lines);
    IndexArray indices;
    indices.Create(words.Lower(), words.Upper());
    StableSortIndexed(words, indices, words.Lower(), words.Upper());
    const std::vector<std::int32_t> got(indices.Data(), indices.Data() + lines.size());
    ASSERT_EQ(got, sort_test::ReferenceOrder(lines));
}

class ShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(ShapeTest, StringSortMatchesStdStableSortAtEverySize) {
    for (const std::int32_t n : kSizes) {
        SCOPED_TRACE("n = " + std::to_string(n));
        ExpectStringSortMatches(sort_test::MakeLines(GetParam(), n, 1000 + n));
    }
}

TEST_P(ShapeTest, IndexedSortMatchesStdStableSortAtEverySize) {
    for (const std::int32_t n : kSizes) {
        SCOPED_TRACE("n = " + std::to_string(n));
        ExpectIndexedSortMatches(sort_test::MakeLines(GetParam(), n, 2000 + n));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest, testing::ValuesIn(sort_test::AllShapes()),
                         [](const testing::TestParamInfo<Shape>& info) {
                             std::string name = sort_test::ShapeName(info.param);
                             std::erase(name, ' ');
                             return name;
                         });

// Many small random lists over few distinct lines: every path of the small
// ranges (partitions of two and three, the small-range insertion) meets
// equal lines.
TEST(StableSortDifferential, ManySmallListsWithDuplicates) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        const auto n = static_cast<std::int32_t>(2 + rng() % 140);
        std::vector<std::string> lines;
        lines.reserve(static_cast<std::size_t>(n));
        const unsigned distinct = 1 + rng() % 6;
        for (std::int32_t i = 0; i < n; ++i) {
            lines.emplace_back(1 + rng() % distinct, static_cast<char>('a' + rng() % 2));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectStringSortMatches(lines);
        ExpectIndexedSortMatches(lines);
    }
}

// Lines that differ only after many equal bytes, at the very end of the
// text (where the comparison may not read a whole word past a line), and
// lines with the character 0.
TEST(StableSortDifferential, LongSharedPrefixesAndZeroBytes) {
    std::vector<std::string> lines;
    const std::string stem(37, 'q');
    for (int i = 0; i < 300; ++i) {
        std::string line = stem.substr(0, static_cast<std::size_t>(i % 38));
        line.push_back(static_cast<char>(i * 7 % 256));
        if (i % 5 == 0) {
            line.push_back('\0');
        }
        lines.push_back(line);
    }
    lines.push_back(stem + "\x80");
    lines.push_back(stem + "\xff");
    lines.emplace_back("a");
    lines.emplace_back();
    ExpectStringSortMatches(lines);
    ExpectIndexedSortMatches(lines);
}

TEST(StableSortDifferential, LinesOfSixteenMegabytesAndMore) {
    const std::string big(kLongPiece, 'm');
    const std::vector<std::string> lines = {big + "b", "m", big + "a", big, "z", big + "a"};
    const std::vector<std::int32_t> expected = {1, 3, 2, 5, 0, 4};

    WordList words = WordList::FromLines(lines);
    const std::vector<Handle> before = sort_test::HandlesOf(words);
    StableSort(words, 0, 5);
    const std::vector<Handle> after = sort_test::HandlesOf(words);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(after[i], before[static_cast<std::size_t>(expected[i])]) << i;
    }

    IndexArray indices;
    StableSortIndexed(words, indices, 0, 5);
    for (std::int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(words[indices[i]].size(), lines[static_cast<std::size_t>(expected[i])].size());
        EXPECT_EQ(indices[i], i);  // already sorted by the string sort
    }
}

// A sub-range is sorted; the slots outside it are neither read nor written
// (they are not even touched by the comparison of any element).
TEST(StableSortDifferential, SubRangeLeavesTheRestAlone) {
    const std::vector<std::string> lines = sort_test::MakeLines(Shape::kRandom, 500, 11);
    WordList words = WordList::FromLines(lines);
    const std::vector<Handle> before = sort_test::HandlesOf(words);
    StableSort(words, 100, 399);
    const std::vector<Handle> after = sort_test::HandlesOf(words);
    for (int i = 0; i < 500; ++i) {
        if (i < 100 || i > 399) {
            ASSERT_EQ(after[static_cast<std::size_t>(i)], before[static_cast<std::size_t>(i)]) << i;
        }
    }
    const std::vector<std::string> middle(lines.begin() + 100, lines.begin() + 400);
    const std::vector<std::int32_t> order = sort_test::ReferenceOrder(middle);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(after[static_cast<std::size_t>(100 + i)],
                  before[static_cast<std::size_t>(100 + order[static_cast<std::size_t>(i)])]);
    }

    const WordList fixed = WordList::FromLines(lines);
    IndexArray indices;
    indices.Create(0, 499);
    for (int i = 0; i < 500; ++i) {
        indices[i] = 499 - i;  // a permutation: PrepareIndex keeps it
    }
    StableSortIndexed(fixed, indices, 100, 399);
    for (int i = 0; i < 500; ++i) {
        if (i < 100 || i > 399) {
            ASSERT_EQ(indices[i], 499 - i);
        }
    }
    for (int i = 101; i <= 399; ++i) {
        ASSERT_LE(DecodeCodePage(fixed[indices[i - 1]]), DecodeCodePage(fixed[indices[i]]));
    }
}

TEST(StableSortDifferential, BoundsAreClampedToTheList) {
    const std::vector<std::string> lines = sort_test::MakeLines(Shape::kReversed, 200, 5);
    WordList words = WordList::FromLines(lines);
    StableSort(words, -1000, 1000000);
    for (std::int32_t i = 1; i < words.Count(); ++i) {
        ASSERT_LT(DecodeCodePage(words[i - 1]), DecodeCodePage(words[i]));
    }

    const WordList fixed = WordList::FromLines(lines);
    IndexArray indices;
    StableSortIndexed(fixed, indices, -5, 5000);
    ASSERT_TRUE(indices.HoldsArray());
    EXPECT_EQ(indices.Lower(), 0);  // the clamped range, not the caller's
    EXPECT_EQ(indices.Upper(), 199);
    for (std::int32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(indices[i], 199 - i);
    }
}

// The order-preserving run keeps, of each group of equal lines, the entry
// that comes first in sorted order: it must be the first occurrence. This
// list sends a range of 65 entries through the all-low adjustment.
TEST(StableSortIndexedDifferential, SixtySevenLinesKeepTheirFirstOccurrences) {
    std::vector<std::string> lines;
    for (int i = 0; i <= 32; ++i) {
        lines.push_back(std::string(6 - std::to_string(i).size(), '0') + std::to_string(i));
    }
    for (int i = 32; i >= 0; --i) {
        lines.push_back(lines[static_cast<std::size_t>(i)]);
    }
    lines.emplace_back("x");
    ASSERT_EQ(lines.size(), 67U);

    const WordList words = WordList::FromLines(lines);
    IndexArray order;
    order.Create(0, 66);
    StableSortIndexed(words, order, 0, 66);

    // First-occurrence marking, then writing in input order.
    std::vector<std::int32_t> mark(67, 0);
    mark[static_cast<std::size_t>(order[0])] = order[0];
    for (std::int32_t i = 1; i <= 66; ++i) {
        const bool same = words[order[i]] == words[order[i - 1]];
        mark[static_cast<std::size_t>(order[i])] = same ? -1 : order[i];
    }
    std::vector<std::string> written;
    for (std::int32_t j = 0; j <= 66; ++j) {
        if (mark[static_cast<std::size_t>(j)] > -1) {
            written.emplace_back(words[j]);
        }
    }
    std::vector<std::string> expected(lines.begin(), lines.begin() + 33);
    expected.emplace_back("x");
    EXPECT_EQ(written, expected);

    WordList sorted = WordList::FromLines(lines);
    const std::vector<Handle> before = sort_test::HandlesOf(sorted);
    StableSort(sorted, 0, 66);
    const std::vector<Handle> after = sort_test::HandlesOf(sorted);
    // Line i stands at i and, copied, at 65 - i; the first occurrence comes first.
    for (std::size_t i = 0; i < 33; ++i) {
        EXPECT_EQ(after[2 * i], before[i]) << i;
        EXPECT_EQ(after[2 * i + 1], before[65 - i]) << i;
    }
    EXPECT_EQ(after[66], before[66]);
}

// Ranges made of two sorted runs go to the merge sort. These runs hold lines
// with bytes whose code order differs from their byte order, many lines that
// agree in their first eight bytes, and copies of one another's lines, at
// sizes below, at and above the blocks that the merge sort finishes first.
TEST(StableSortDifferential, MergedRangesOfEveryKindOfLine) {
    namespace d = modStableQuick::detail;
    for (const std::int32_t n : {300, 8192, 20001, 70000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<std::string> lines;
        for (const Shape shape : {Shape::kHighBytes, Shape::kRandom}) {
            auto run = sort_test::MakeLines(shape, n / 4, static_cast<std::uint32_t>(n));
            for (std::size_t i = 0; i < run.size(); i += 3) {
                run[i] = "prefix::" + run[i];  // equal head words, differing tails
            }
            const auto order = sort_test::ReferenceOrder(run);
            for (const std::int32_t p : order) {
                lines.push_back(run[static_cast<std::size_t>(p)]);
            }
        }
        // A second copy of the runs, so that every line has an equal one.
        const std::size_t half = lines.size();
        for (std::size_t i = 0; i < half; ++i) {
            lines.push_back(lines[i]);
        }
        const std::int64_t merged = d::LopsidedRanges + d::FallbackRanges;
        ExpectStringSortMatches(lines);
        ExpectIndexedSortMatches(lines);
        if (n >= 20001) {
            EXPECT_GT(d::LopsidedRanges + d::FallbackRanges, merged);
        }
    }
}

// The range stack must grow, keeping its entries (see DeepStackLines).
TEST(StableSortDifferential, RangeStackDeeperThanItsCapacity) {
    const std::int32_t n = 700;
    const std::vector<std::string> lines = sort_test::DeepStackLines(n);
    ExpectStringSortMatches(lines);
    ExpectIndexedSortMatches(lines);
    EXPECT_EQ(modStableQuick::StackLo.Highest(), modStableQuick::StackCap);
    EXPECT_EQ(modStableQuick::StackHi.Highest(), modStableQuick::StackCap);
}

}  // namespace
}  // namespace brisk
