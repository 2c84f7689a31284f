#include "stable_sort/mod_stable_quick.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "stable_sort/sort_engine.h"
#include "stable_sort/sort_state.h"

namespace brisk::modStableQuick {

std::int32_t CompareMode = 0;
std::int32_t SortOrder = 0;

ScratchArray<std::int32_t> StackLo;
ScratchArray<std::int32_t> StackHi;
std::int32_t StackCap = 0;
ScratchArray<std::int32_t> StackStreak;

ScratchArray<std::int32_t> MergeLo;
ScratchArray<std::int32_t> MergeHi;
std::int32_t MergeCap = 0;

SlotBuffer BufLow;
SlotBuffer BufHigh;
std::int32_t BufCap = 0;

HandleViewRecord HandleView;

namespace detail {

std::int64_t ComparisonCount = 0;
std::int64_t FallbackRanges = 0;
std::int64_t LopsidedRanges = 0;

// The middle element is the only pivot, so some inputs make every partition
// settle little more than its pivot: an ascending list followed by the same
// list descending costs n^2/4 comparisons, which is minutes for a million
// lines and days for ten million, with the caller frozen all the while. A call
// may therefore spend this much work in the quicksort; past it, the ranges
// still waiting are finished by a stable merge sort, which bounds the call to
// O(n log n). Four comparisons per element and halving step is well above what
// the quicksort spends on inputs it handles well (about 1.4 n log2 n on
// shuffled lines, 2 (n - 1) on sorted ones); the floor keeps the quicksort's
// exact costs on small inputs, the n^2/4 + 1 of that list included up to 700
// elements and more.
inline constexpr std::int64_t kBudgetPerHalving = 4;
inline constexpr std::int64_t kBudgetFloor = std::int64_t{1} << 17;

std::int64_t ComparisonBudget(std::int64_t n) noexcept {
    const auto halvings = static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(n)));
    return kBudgetFloor + kBudgetPerHalving * n * halvings;
}

}  // namespace detail

std::int32_t GetSortOrder() noexcept {
    if (SortOrder == 0) {
        SortOrder = 1;
    }
    return SortOrder;
}

std::int32_t RunLimit(std::int32_t n) noexcept {
    const std::int32_t adj = n <= 20000 ? 0 : ((n / 10000) - 2) * 12;
    // The factor is the single-precision number nearest to 0.0025, slightly
    // below it: the halves at 600, 1400, 2200, ... then fall just short of .5
    // and round down.
    constexpr float kFactor = 0.0025F;
    const double v = static_cast<double>(n) * static_cast<double>(kFactor) - adj + 4;
    // Nearest integer, an exact half going to the even one, whatever the
    // rounding mode of the floating-point environment.
    const double below = std::floor(v);
    const double fraction = v - below;
    double result = below;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0)) {
        result = below + 1;
    }
    return static_cast<std::int32_t>(result);
}

void MapHandleView(WordList& words, std::int32_t lo, std::int32_t hi) noexcept {
    HandleView.first = words.Slots() + (lo - words.Lower());
    HandleView.count = hi - lo + 1;
    HandleView.firstIndex = lo;
}

void PrepareIndex(IndexArray& indices, std::int32_t lo, std::int32_t hi) {
    std::int32_t lower = std::numeric_limits<std::int32_t>::min();
    std::int32_t upper = std::numeric_limits<std::int32_t>::max();
    const bool holds = ValidArrayRange(indices, lower, upper);
    bool enlarged = false;
    if (!holds || lo < lower) {
        indices.Create(lo, hi);
    } else if (hi > upper) {
        indices.Enlarge(hi);
        enlarged = true;
    }
    if (indices[hi] != 0) {
        return;  // already holds an order
    }
    if (indices[lo] == 0) {
        for (std::int32_t p = lo;; ++p) {
            indices[p] = p;
            if (p == hi) {
                break;
            }
        }
        return;
    }
    if (enlarged) {
        for (std::int32_t p = upper + 1;; ++p) {
            indices[p] = p;
            if (p == hi) {
                break;
            }
        }
    }
}

namespace {

// Steps 2 to 6 of the start of both sorts: n >= 2 elements.
void PrepareScratch(std::int32_t n) {
    EnsureScratch(StackLo, StackHi, StackCap, n / 64 + 32);
    if (StackStreak.Highest() < StackCap) {
        StackStreak.CreateAnew(StackCap);
    }
    EnsureScratch(MergeLo, MergeHi, MergeCap, n / 64 + 32);
    EnsureScratch(BufLow, BufHigh, BufCap, n);
}

template <class Access>
void RunEngine(const Access& access, const WordList& words, typename Access::Slot* slots,
               std::int32_t n, std::int32_t order) {
    using Slot = typename Access::Slot;
    detail::QuickEngine<Access> engine(access, detail::LineComparer(words), slots,
                                       BufLow.Slots<Slot>(), BufHigh.Slots<Slot>(), order,
                                       detail::ComparisonBudget(n));
    engine.Run(0, n - 1);
    detail::ComparisonCount += engine.Comparisons();
}

}  // namespace

void StableSort(WordList& words, std::int32_t lo, std::int32_t hi) {
    if (!ValidArrayRange(words, lo, hi)) {
        return;
    }
    const std::int64_t count = std::int64_t{hi} - lo + 1;
    if (count < 2) {
        return;
    }
    const auto n = static_cast<std::int32_t>(count);
    const std::int32_t order = GetSortOrder();
    MapHandleView(words, lo, hi);
    PrepareScratch(n);

    struct Detach {
        ~Detach() { HandleView = {}; }
    } detach;
    RunEngine(detail::HandleAccess(words), words, HandleView.first, n, order);
}

void StableSortIndexed(const WordList& words, IndexArray& indices, std::int32_t lo,
                       std::int32_t hi) {
    if (!ValidArrayRange(words, lo, hi)) {
        return;
    }
    const std::int64_t count = std::int64_t{hi} - lo + 1;
    if (count < 2) {
        return;
    }
    const auto n = static_cast<std::int32_t>(count);
    const std::int32_t order = GetSortOrder();
    PrepareIndex(indices, lo, hi);
    PrepareScratch(n);
    RunEngine(detail::IndexAccess(words), words, &indices[lo], n, order);
}

}  // namespace brisk::modStableQuick
