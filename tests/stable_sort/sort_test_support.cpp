/*
 * Builds the lists of lines that the sort tests run on, works out the order they must end in, and
 * reads handles and comparison counts around a sort. Many shapes start from one ascending list of
 * distinct lines, drawn from a seeded generator, which is then reversed, repeated, shuffled or
 * joined with copies. Order here means the order of the decoded 16-bit codes, not of the bytes, so
 * both the ascending lists and the reference order decode the lines first. The list that strains
 * the range stack is built backwards instead, by playing through the partitions it should cause.
 */
#include "sort_test_support.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "stable_sort/sort_state.h"
#include "word_input/code_page.h"

namespace brisk::sort_test {

// The thread tests remove the spaces and use the result as a GoogleTest parameter name, so a name
// must be unique and otherwise hold just letters, digits or underscores. The "?" is reached for a
// value outside the enum.
const char* ShapeName(Shape shape) {
    switch (shape) {
        case Shape::kRandom:
            return "random";
        case Shape::kHeavyDuplicates:
            return "heavy duplicates";
        case Shape::kAllEqual:
            return "all equal";
        case Shape::kSorted:
            return "sorted";
        case Shape::kReversed:
            return "reversed";
        case Shape::kOrganPipe:
            return "organ pipe";
        case Shape::kAllLow:
            return "all low";
        case Shape::kAllHigh:
            return "all high";
        case Shape::kSawtooth:
            return "sawtooth";
        case Shape::kHighBytes:
            return "high bytes";
        case Shape::kNearlySorted:
            return "nearly sorted";
        case Shape::kTwoSortedRuns:
            return "two sorted runs";
    }
    return "?";
}

// Kept by hand: a shape added to the enum is not run by the parameterized tests until it is listed
// here too.
std::vector<Shape> AllShapes() {
    return {Shape::kRandom,   Shape::kHeavyDuplicates, Shape::kAllEqual,     Shape::kSorted,
            Shape::kReversed, Shape::kOrganPipe,       Shape::kAllLow,       Shape::kAllHigh,
            Shape::kSawtooth, Shape::kHighBytes,       Shape::kNearlySorted, Shape::kTwoSortedRuns};
}

namespace {

// The length is drawn from 0 to maxLength inclusive, so empty lines occur. The alphabet must not
// be empty, or size() - 1 would wrap around. The standard leaves the algorithm of the
// distributions open, so another standard library may make other lines from the same seed.
std::string RandomLine(std::mt19937& rng, const std::string& alphabet, int maxLength) {
    std::uniform_int_distribution<int> length(0, maxLength);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string line(static_cast<std::size_t>(length(rng)), ' ');
    for (char& c : line) {
        c = alphabet[pick(rng)];
    }
    return line;
}

std::string AllBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

}  // namespace

std::vector<std::string> SortedDistinct(std::int32_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::set<std::u16string> seen;  // ascending code order
    // Shared prefixes longer than a word make the comparisons read on.
    const std::string alphabet = "abcXYZ019 \x80\x9f\xe9";
    // Repeated draws do not enlarge the set, so the loop runs until n different lines are found,
    // and the set has them in ascending order by then.
    while (static_cast<std::int32_t>(seen.size()) < n) {
        const std::string line =
            (rng() % 3 == 0 ? "prefix-shared-" : "") + RandomLine(rng, alphabet, 12);
        seen.insert(DecodeCodePage(line));
    }
    std::vector<std::string> lines;
    lines.reserve(seen.size());
    for (const std::u16string& codes : seen) {
        // The dereference relies on the codes having come from DecodeCodePage, so that there are
        // bytes to go back to.
        lines.push_back(*EncodeCodePage(codes));
    }
    return lines;
}

std::vector<std::string> MakeLines(Shape shape, std::int32_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto count = static_cast<std::size_t>(n);
    std::vector<std::string> lines;
    switch (shape) {
        case Shape::kRandom: {
            const std::string all = AllBytes();
            for (std::size_t i = 0; i < count; ++i) {
                lines.push_back(RandomLine(rng, all, 20));
            }
            break;
        }
        case Shape::kHeavyDuplicates: {
            // Near misses on purpose: a comparison that ignored case or a trailing space would
            // treat three of these lines as equal.
            const std::vector<std::string> pool = {"", "apple", "apple ", "Apple", "\x80uro"};
            for (std::size_t i = 0; i < count; ++i) {
                lines.push_back(pool[rng() % pool.size()]);
            }
            break;
        }
        case Shape::kAllEqual:
            lines.assign(count, "same line");
            break;
        case Shape::kSorted:
            lines = SortedDistinct(n, seed);
            break;
        case Shape::kReversed:
            lines = SortedDistinct(n, seed);
            std::reverse(lines.begin(), lines.end());
            break;
        case Shape::kOrganPipe: {
            // For n = 5 this gives 3 lines up and 3 down, and the resize drops the sixth, the
            // second copy of the smallest. The greatest line stands twice in the middle.
            const auto half = SortedDistinct((n + 1) / 2, seed);
            lines = half;
            lines.insert(lines.end(), half.rbegin(), half.rend());
            lines.resize(count);
            break;
        }
        case Shape::kAllLow: {
            // 0x99 has the highest code of all bytes (U+2122).
            lines.assign(count / 2, "\x99\x99 greatest");
            // These lines draw on an alphabet whose highest code is U+20AC, so each is smaller
            // than the copies before it. Taking n - n / 2 of them makes up for an odd n.
            const auto rest = SortedDistinct(n - n / 2, seed);
            lines.insert(lines.end(), rest.begin(), rest.end());
            break;
        }
        case Shape::kAllHigh: {
            auto larger = SortedDistinct(n, seed);
            std::shuffle(larger.begin(), larger.end(), rng);
            for (std::size_t i = 0; i < count; ++i) {
                // The copies start at the middle element.
                const std::size_t mid = (count - 1) / 2;
                // For n = 70, mid is 34 and 70 / 4 + 1 = 18 copies fill positions 34 to 51. The
                // copies are empty lines; the "~" before the others makes them greater even where
                // the drawn line is empty itself.
                const bool copy = i >= mid && i < mid + count / 4 + 1;
                lines.push_back(copy ? std::string() : "~" + larger[i]);
            }
            break;
        }
        case Shape::kSawtooth: {
            const auto run = SortedDistinct(17, seed);
            for (std::size_t i = 0; i < count; ++i) {
                lines.push_back(run[i % run.size()]);
            }
            break;
        }
        case Shape::kHighBytes: {
            std::string alphabet = "\x7f\xff\xa0";
            for (int b = 0x80; b <= 0x9f; ++b) {
                alphabet.push_back(static_cast<char>(b));
            }
            for (std::size_t i = 0; i < count; ++i) {
                lines.push_back(RandomLine(rng, alphabet, 10));
            }
            break;
        }
        case Shape::kNearlySorted: {
            lines = SortedDistinct(n, seed);
            // At least one swap, and one per hundred lines beyond that: 50 for n = 5000. The test
            // of n keeps rng() % count from dividing by zero on an empty list.
            for (std::int32_t swaps = std::max(1, n / 100); swaps > 0 && n > 1; --swaps) {
                std::swap(lines[rng() % count], lines[rng() % count]);
            }
            break;
        }
        case Shape::kTwoSortedRuns: {
            // The same seed draws the same lines: the shorter list is part of the longer.
            lines = SortedDistinct(n / 2, seed);
            // For an even n both lists are identical, so each line occurs exactly twice, once in
            // each run, and the merge order of equal lines matters throughout.
            const auto second = SortedDistinct(n - n / 2, seed);
            lines.insert(lines.end(), second.begin(), second.end());
            break;
        }
    }
    return lines;
}

std::vector<std::int32_t> ReferenceOrder(const std::vector<std::string>& lines) {
    std::vector<std::u16string> codes;
    codes.reserve(lines.size());
    for (const auto& line : lines) {
        codes.push_back(DecodeCodePage(line));
    }
    std::vector<std::int32_t> order(lines.size());
    std::iota(order.begin(), order.end(), 0);
    // The positions start out ascending, so equal lines keep the lower position first: "b", "a",
    // "b", "a" gives 1, 3, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return codes[a] < codes[b]; });
    return order;
}

// A partition that leaves the top three lines of a range, with the pivot the
// third of them and the two greater ones at the range's end, pushes a range of
// two and goes on with all the rest: the range stack must hold about n / 3
// entries, far beyond the n / 64 + 32 it is given.
std::vector<std::string> DeepStackLines(std::int32_t n) {
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    std::iota(positions.begin(), positions.end(), 0);
    std::vector<std::int32_t> rank(static_cast<std::size_t>(n), 0);
    std::int32_t next = n - 1;
    // Each round hands the three highest free ranks to the last two lines and the middle one, then
    // removes them; the rest keep their order, as after a stable partition. For n = 8, positions
    // 7, 6 and 3 get ranks 7, 6 and 5, then 5, 4 and 2 get 4, 3 and 2, and finally 0 and 1 get 1
    // and 0. With three positions left, the middle would coincide with one of the last two.
    while (positions.size() >= 4) {  // the middle stands before the last two
        const std::size_t m = positions.size();
        const std::size_t mid = (m - 1) / 2;
        rank[static_cast<std::size_t>(positions[m - 1])] = next--;
        rank[static_cast<std::size_t>(positions[m - 2])] = next--;
        rank[static_cast<std::size_t>(positions[mid])] = next--;
        positions.erase(positions.end() - 2, positions.end());
        positions.erase(positions.begin() + static_cast<std::ptrdiff_t>(mid));
    }
    for (const std::int32_t p : positions) {
        rank[static_cast<std::size_t>(p)] = next--;
    }
    std::vector<std::string> lines;
    lines.reserve(rank.size());
    for (const std::int32_t r : rank) {
        // Padding to seven digits makes the text order match the numeric order: 42 becomes
        // "0000042". Ranks must stay below 10000000, since an eighth digit would make the unsigned
        // subtraction wrap.
        lines.push_back(std::string(7 - std::to_string(r).size(), '0') + std::to_string(r));
    }
    return lines;
}

std::vector<Handle> HandlesOf(const WordList& words) {
    return {words.Slots(), words.Slots() + words.Count()};
}

// The counter is a running total, so the difference is taken instead of resetting it, and earlier
// sorts do not matter.
std::int64_t ComparisonsDuring(const std::function<void()>& run) {
    const std::int64_t before = modStableQuick::detail::ComparisonCount;
    run();
    return modStableQuick::detail::ComparisonCount - before;
}

}  // namespace brisk::sort_test
