// The quicksort that StableSort and StableSortIndexed share. It works on an
// array of slots (string handles, or 32-bit index entries) and reads the line
// of a slot through an accessor; the two sorts differ only in the accessor
// and in the condition of their small-range insertion.
//
// Indices here are relative to the first element of the call's range. Every
// step depends on differences of indices only (midpoints of non-negative
// indices included), so this is the same sort as on the absolute indices.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "word_input/code_page.h"
#include "word_input/word_list.h"

namespace brisk::modStableQuick::detail {

// Three-way binary comparison of two lines: -1, 0 or 1. Lines are bytes that
// the code page maps one-to-one onto codes, so the first differing byte
// decides through its rank.
//
// Most pairs of lines differ within their first eight bytes, so a comparison
// starts from each line's head word: its first eight bytes with everything
// past the line's end zeroed. Two different head words decide at their first
// differing byte (a zero that stands past the shorter line's end has rank 0,
// below any byte it differs from, so a proper prefix sorts first); equal
// head words decide by the lengths when either line ends within them. Only
// lines longer than a word read on. A word is read whole only where that
// cannot reach past the end of the list's text.
class LineComparer {
  public:
    struct Head {
        std::string_view line;
        std::uint64_t word;
    };

    explicit LineComparer(const WordList& words) noexcept {
        if (const auto& text = words.SharedText()) {
            end_ = text->data() + text->size();
        }
    }

    // The head word of a line of n bytes at p.
    std::uint64_t HeadWord(const char* p, std::size_t n) const noexcept {
        if (end_ - p >= 8) [[likely]] {
            return Load(p) & kHeadMask[std::min<std::size_t>(n, 8)];
        }
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n && i < 8; ++i) {
            word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        }
        return word;
    }

    Head HeadOf(std::string_view line) const noexcept {
        return {line, HeadWord(line.data(), line.size())};
    }

    // Two different head words, as read from memory, one with its bytes
    // swapped (first byte most significant): when neither word holds a byte
    // of 0x80 or above, every byte is its own rank, so the swapped words
    // compare as the lines do; otherwise the ranks decide.
    static bool WordAbove(std::uint64_t x, std::uint64_t swappedX, std::uint64_t y,
                          std::uint64_t swappedY) noexcept {
        if (((x | y) & kHighBits) == 0) [[likely]] {
            return swappedX > swappedY;
        }
        return Decide(x, y) > 0;
    }

    // Three-way comparison of two lines whose head words are equal.
    int CompareTail(std::string_view a, std::string_view b) const noexcept {
        const std::size_t na = a.size();
        const std::size_t nb = b.size();
        if (na <= 8 || nb <= 8) {
            return static_cast<int>(na > nb) - static_cast<int>(na < nb);
        }
        return CompareFrom(a, b, 8);
    }

    static std::uint64_t Swapped(std::uint64_t word) noexcept { return __builtin_bswap64(word); }

    int operator()(const Head& a, const Head& b) const noexcept {
        if (a.word != b.word) {
            return Decide(a.word, b.word);
        }
        return CompareTail(a.line, b.line);
    }

    int operator()(std::string_view a, std::string_view b) const noexcept {
        return (*this)(HeadOf(a), HeadOf(b));
    }

  private:
    static constexpr std::uint64_t kHighBits = 0x8080808080808080;

    // kHeadMask[k] keeps the first k bytes of a little-endian word.
    static constexpr std::uint64_t kHeadMask[9] = {
        0,
        0xFF,
        0xFFFF,
        0xFFFFFF,
        0xFFFFFFFF,
        0xFFFFFFFFFF,
        0xFFFFFFFFFFFF,
        0xFFFFFFFFFFFFFF,
        ~std::uint64_t{0},
    };

    // Bytes before `from` are equal and both lines are longer than `from`.
    int CompareFrom(std::string_view a, std::string_view b, std::size_t from) const noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        const char* pa = a.data();
        const char* pb = b.data();
        std::size_t i = from;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t x = Load(pa + i);
            const std::uint64_t y = Load(pb + i);
            if (x != y) {
                return Decide(x, y);
            }
        }
        const std::size_t rest = n - i;
        if (rest != 0) {
            if (end_ - (pa + i) >= 8 && end_ - (pb + i) >= 8) [[likely]] {
                const std::uint64_t mask = (std::uint64_t{1} << (8 * rest)) - 1;
                const std::uint64_t x = Load(pa + i) & mask;
                const std::uint64_t y = Load(pb + i) & mask;
                if (x != y) {
                    return Decide(x, y);
                }
            } else {
                for (; i < n; ++i) {
                    if (pa[i] != pb[i]) {
                        return RankOf(pa[i]) < RankOf(pb[i]) ? -1 : 1;
                    }
                }
            }
        }
        return static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size());
    }

    static std::uint64_t Load(const char* p) noexcept {
        std::uint64_t w = 0;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    static unsigned RankOf(char c) noexcept { return RankOfByte(static_cast<unsigned char>(c)); }
    // x != y: the lowest differing byte of the little-endian words is the
    // first differing byte in memory.
    static int Decide(std::uint64_t x, std::uint64_t y) noexcept {
        static_assert(std::endian::native == std::endian::little);
        const int shift = std::countr_zero(x ^ y) & ~7;
        const auto bx = static_cast<unsigned char>(x >> shift);
        const auto by = static_cast<unsigned char>(y >> shift);
        return RankOfByte(bx) < RankOfByte(by) ? -1 : 1;
    }

    const char* end_ = nullptr;
};

// The line of a handle: WordList::View, with the text's address kept by the
// caller so that a scan holds it in a register.
inline std::string_view LineOf(const WordList* words, const char* base, Handle h) noexcept {
    const std::uint64_t length = h & kLongPiece;
    if (length != kLongPiece) [[likely]] {
        return {base + (h >> kHandleLengthBits), static_cast<std::size_t>(length)};
    }
    return words->View(h);
}

// Slots that hold the handles themselves (StableSort).
class HandleAccess {
  public:
    using Slot = Handle;
    // A range of two or three elements takes the small-range insertion when
    // its left element did not go after the pivot.
    static constexpr bool kSmallRangeWhenRightHigh = false;

    explicit HandleAccess(const WordList& words) noexcept : words_(&words) {
        if (const auto& text = words.SharedText()) {
            base_ = text->data();
        }
    }

    std::string_view Line(Slot s) const noexcept { return LineOf(words_, base_, s); }

    // Asks for the line of slot v[lineAt] ahead of its comparison; the
    // handle is the slot itself, so handleAt has nothing to ask for.
    void Prefetch(const Slot* v, std::int64_t /*handleAt*/, std::int64_t lineAt) const noexcept {
        __builtin_prefetch(base_ + (v[lineAt] >> kHandleLengthBits));
    }

  private:
    const WordList* words_;
    const char* base_ = nullptr;
};

// Slots that hold positions in the word list (StableSortIndexed).
class IndexAccess {
  public:
    using Slot = std::int32_t;
    // A range of two or three entries takes the small-range insertion when
    // the entry right of the pivot went after it.
    static constexpr bool kSmallRangeWhenRightHigh = true;

    explicit IndexAccess(const WordList& words) noexcept : words_(&words), handles_(words.Slots()) {
        if (const auto& text = words.SharedText()) {
            base_ = text->data();
        }
    }

    std::string_view Line(Slot s) const noexcept { return LineOf(words_, base_, handles_[s]); }

    // The handle of an entry and then its line are two dependent misses:
    // the handle is asked for twice as far ahead as the line.
    void Prefetch(const Slot* v, std::int64_t handleAt, std::int64_t lineAt) const noexcept {
        __builtin_prefetch(handles_ + v[handleAt]);
        __builtin_prefetch(base_ + (handles_[v[lineAt]] >> kHandleLengthBits));
    }

  private:
    const WordList* words_;
    const Handle* handles_;
    const char* base_ = nullptr;
};

// How far ahead of the scan the partition asks for lines.
inline constexpr std::int32_t kPrefetchAhead = 16;

// Ranges of more elements than this (hi - lo >= 64) get the adaptive steps.
inline constexpr std::int32_t kAdaptiveSpan = 64;
// The adjustments serve only sides of fewer than this many elements.
inline constexpr std::int32_t kAdjustLimit = 50000;

// The block-insertion pass moves entries with block moves while it makes only
// a few comparisons per entry; its shifts count against the work budget at
// this many entries per comparison, so that a pass over a range in which the
// partition hid much disorder cannot run for a quadratic time either.
inline constexpr std::int64_t kShiftsPerComparison = 64;

// The middle element as the only pivot settles little on some common inputs:
// a range made of two sorted runs (lists concatenated, a sorted list with
// lines appended) has its pivot near the top of one run, and each partition
// splits off only a sliver, range after range. A range of more than
// kLopsidedMinSpan elements whose ancestry made more than
// kLopsidedStreakLimit such partitions in a row (the smaller part under
// 1/kLopsidedShare of the range, and no adaptive step) is merge sorted
// instead. Shuffled input makes such a streak about once per 4096 partitions
// of large ranges; small ranges, and so the exact costs of small inputs, are
// never affected.
inline constexpr std::int32_t kLopsidedMinSpan = 4096;
inline constexpr std::int32_t kLopsidedShare = 16;
inline constexpr std::int32_t kLopsidedStreakLimit = 3;

// Runs that the merge sort of the fallback first sorts by insertion.
inline constexpr std::int32_t kMergeRun = 16;
// The merge sort finishes blocks of this many entries before it merges them:
// their lines, about a cache line each, then fit in the core's cache.
inline constexpr std::int64_t kMergeBlock = 8192;
// How many entries of a run ahead of its front a merge asks for lines.
inline constexpr std::int64_t kMergeAhead = 8;

template <class Access>
class QuickEngine {
  public:
    using Slot = typename Access::Slot;

    QuickEngine(const Access& access, const LineComparer& compare, Slot* slots, Slot* bufLow,
                Slot* bufHigh, std::int32_t order, std::int64_t budget) noexcept
        : a_(access),
          cmp_(compare),
          v_(slots),
          low_(bufLow),
          high_(bufHigh),
          order_(order),
          budget_(budget) {}

    // Sorts v[lo .. hi], hi > lo.
    void Run(std::int32_t lo, std::int32_t hi);

    std::int64_t Comparisons() const noexcept { return comparisons_; }

  private:
    // a sorts after b (a as first operand).
    bool After(std::string_view a, std::string_view b) noexcept {
        ++comparisons_;
        return cmp_(a, b) == order_;
    }
    bool OverBudget() const noexcept {
        return comparisons_ + shifted_ / kShiftsPerComparison > budget_;
    }

    void Partition(std::int32_t lo, std::int32_t mid, std::int32_t hi, Slot pivot);
    template <bool kAscending>
    void Scan(std::int32_t lo, std::int32_t mid, std::int32_t hi, Slot pivot);
    // False when the pass stopped for the work budget, the range unsorted.
    bool BlockInsertion(std::int32_t lo, std::int32_t hi);
    void AllLow(std::int32_t lo, std::int32_t leftLow, std::int32_t lowCount);
    void AllHigh(std::int32_t lo, std::int32_t leftHigh, std::int32_t highCount);
    void SmallInsertion(std::int32_t lo, std::int32_t hi);
    void PushRange(std::int32_t lo, std::int32_t hi, std::int32_t streak);
    void PushSegment(std::int32_t g, std::int32_t e);
    void FinishByMerge(std::int32_t lo, std::int32_t hi);
    void MergeSort(std::int32_t lo, std::int32_t hi);
    void MergeRuns(const Slot* src, Slot* dst, std::int64_t begin, std::int64_t middle,
                   std::int64_t end);
    void InsertionRun(Slot* s, std::int64_t begin, std::int64_t end);

    LineComparer::Head HeadOfSlot(Slot s) const noexcept { return cmp_.HeadOf(a_.Line(s)); }
    // a sorts after b, counted as one comparison.
    bool HeadAfter(const LineComparer::Head& a, const LineComparer::Head& b) noexcept {
        ++comparisons_;
        if (order_ == 1) [[likely]] {
            if (a.word != b.word) [[likely]] {
                return LineComparer::WordAbove(a.word, LineComparer::Swapped(a.word), b.word,
                                               LineComparer::Swapped(b.word));
            }
            return cmp_.CompareTail(a.line, b.line) > 0;
        }
        return cmp_(a, b) == order_;
    }

    static void Move(Slot* dst, const Slot* src, std::int64_t count) noexcept {
        if (count > 0) {
            std::memmove(dst, src, static_cast<std::size_t>(count) * sizeof(Slot));
        }
    }

    Access a_;
    LineComparer cmp_;
    Slot* v_;
    Slot* low_;
    Slot* high_;
    std::int32_t order_;
    std::int64_t budget_;
    std::int64_t comparisons_ = 0;
    std::int64_t shifted_ = 0;

    // Counts of the last partition.
    std::int32_t leftLow_ = 0;
    std::int32_t leftHigh_ = 0;
    std::int32_t lowCount_ = 0;
    std::int32_t highCount_ = 0;

    std::int32_t rangeDepth_ = 0;
    std::int32_t segmentDepth_ = 0;
};

template <class Access>
void QuickEngine<Access>::Run(std::int32_t lo, std::int32_t hi) {
    rangeDepth_ = 0;
    std::int32_t streak = 0;
    for (;;) {
        if (OverBudget()) {
            FinishByMerge(lo, hi);
            return;
        }
        if (streak > kLopsidedStreakLimit) {
            // This range keeps splitting off only slivers: merge it, then
            // go on with the ranges that wait.
            MergeSort(lo, hi);
            ++LopsidedRanges;
            if (rangeDepth_ == 0) {
                return;
            }
            lo = StackLo.Data()[rangeDepth_];
            hi = StackHi.Data()[rangeDepth_];
            streak = StackStreak.Data()[rangeDepth_];
            --rangeDepth_;
            continue;
        }
        const std::int32_t mid = lo + (hi - lo) / 2;
        const Slot pivot = v_[mid];
        Partition(lo, mid, hi, pivot);

        const std::int32_t span = hi - lo;
        std::int32_t lowCount = lowCount_;
        std::int32_t highCount = highCount_;
        const std::int32_t leftLow = leftLow_;
        const std::int32_t leftHigh = leftHigh_;
        bool adapted = true;
        if (span >= kAdaptiveSpan && leftLow != 0 && leftHigh == 0 && lowCount == leftLow) {
            // Nothing changed sides: the range is sorted or nearly so.
            if (!BlockInsertion(lo, hi)) {
                FinishByMerge(lo, hi);
                return;
            }
            lowCount = highCount = 0;
        } else if (span >= kAdaptiveSpan && leftLow != 0 && leftHigh == 0 && highCount == 0 &&
                   lowCount > leftLow && leftLow < kAdjustLimit) {
            AllLow(lo, leftLow, lowCount);
        } else if (span >= kAdaptiveSpan && lowCount == 0 && leftHigh != 0 &&
                   highCount != leftHigh && highCount - leftHigh < kAdjustLimit) {
            AllHigh(lo, leftHigh, highCount);
        } else if (span < 3 &&
                   (Access::kSmallRangeWhenRightHigh ? highCount != leftHigh : leftLow != 0)) {
            SmallInsertion(lo, hi);
            lowCount = highCount = 0;
        } else {
            adapted = false;
        }
        if (!adapted && span >= kLopsidedMinSpan) {
            const bool lopsided = std::min(lowCount, highCount) < span / kLopsidedShare;
            streak = lopsided ? streak + 1 : 0;
        }

        if (lowCount >= 2) {
            if (highCount >= 2) {
                PushRange(lo + lowCount + 1, hi, streak);
            }
            hi = lo + lowCount - 1;
        } else if (highCount >= 2) {
            lo = lo + lowCount + 1;
        } else if (rangeDepth_ == 0) {
            return;
        } else {
            lo = StackLo.Data()[rangeDepth_];
            hi = StackHi.Data()[rangeDepth_];
            streak = StackStreak.Data()[rangeDepth_];
            --rangeDepth_;
        }
    }
}

// Copies every element but the pivot, in scan order, to the buffer of its
// side, then copies the buffers back around the pivot.
template <class Access>
void QuickEngine<Access>::Partition(std::int32_t lo, std::int32_t mid, std::int32_t hi,
                                    Slot pivot) {
    if (order_ == 1) {
        Scan<true>(lo, mid, hi, pivot);
    } else {
        Scan<false>(lo, mid, hi, pivot);
    }
    comparisons_ += hi - lo;

    // When nothing changed sides the copy-back would write every slot with
    // the value it holds.
    if (leftHigh_ == 0 && lowCount_ == leftLow_) {
        return;
    }
    Move(v_ + lo, low_, lowCount_);
    v_[lo + lowCount_] = pivot;
    Move(v_ + lo + lowCount_ + 1, high_, highCount_);
}

// The scan of a partition. Each element is written to both buffers and only
// the count of its side advances, so the scan has no branch on the outcome.
// With the ascending order (kAscending, SortOrder 1) "sorts after" is
// "greater", decided on the head words without forming a three-way result.
template <class Access>
template <bool kAscending>
void QuickEngine<Access>::Scan(std::int32_t lo, std::int32_t mid, std::int32_t hi, Slot pivot) {
    // Locals, not members: the buffer stores could alias members, which
    // the scans would then reload for every element.
    const Access acc = a_;
    const LineComparer cmp = cmp_;
    const std::string_view keyLine = acc.Line(pivot);
    const std::uint64_t keyWord = cmp.HeadWord(keyLine.data(), keyLine.size());
    const std::uint64_t keySwapped = LineComparer::Swapped(keyWord);
    Slot* const low = low_;
    Slot* const high = high_;
    std::int32_t nl = 0;
    std::int32_t nh = 0;
    const Slot* const v = v_;
    const int order = order_;

    // The element's line sorts after the pivot's (element as first operand).
    auto after = [&](std::string_view line) -> bool {
        const std::uint64_t w = cmp.HeadWord(line.data(), line.size());
        if constexpr (kAscending) {
            if (w != keyWord) [[likely]] {
                return LineComparer::WordAbove(w, LineComparer::Swapped(w), keyWord, keySwapped);
            }
            return cmp.CompareTail(line, keyLine) > 0;
        } else {
            return cmp(LineComparer::Head{line, w}, LineComparer::Head{keyLine, keyWord}) == order;
        }
    };
    // The pivot's line sorts after the element's (pivot as first operand).
    auto below = [&](std::string_view line) -> bool {
        const std::uint64_t w = cmp.HeadWord(line.data(), line.size());
        if constexpr (kAscending) {
            if (w != keyWord) [[likely]] {
                return LineComparer::WordAbove(keyWord, keySwapped, w, LineComparer::Swapped(w));
            }
            return cmp.CompareTail(keyLine, line) > 0;
        } else {
            return cmp(LineComparer::Head{keyLine, keyWord}, LineComparer::Head{line, w}) == order;
        }
    };

    auto prefetch = [&](std::int32_t m) {
        acc.Prefetch(v, std::min(m + 2 * kPrefetchAhead, hi), std::min(m + kPrefetchAhead, hi));
    };

    // Left of the pivot: an element that sorts after it goes high.
    for (std::int32_t m = lo; m < mid; ++m) {
        prefetch(m);
        const Slot e = v[m];
        const bool up = after(acc.Line(e));
        low[nl] = e;
        high[nh] = e;
        nh += static_cast<std::int32_t>(up);
        nl += static_cast<std::int32_t>(!up);
    }
    leftLow_ = nl;
    leftHigh_ = nh;
    // Right of it: an element that the pivot sorts after goes low, an equal
    // one stays behind the pivot.
    for (std::int32_t m = mid + 1; m <= hi; ++m) {
        prefetch(m);
        const Slot e = v[m];
        const bool down = below(acc.Line(e));
        low[nl] = e;
        high[nh] = e;
        nl += static_cast<std::int32_t>(down);
        nh += static_cast<std::int32_t>(!down);
    }
    lowCount_ = nl;
    highCount_ = nh;
}

template <class Access>
bool QuickEngine<Access>::BlockInsertion(std::int32_t lo, std::int32_t hi) {
    const std::int32_t runLimit = RunLimit(hi - lo + 1);
    if (runLimit > MergeCap) {
        EnsureScratch(MergeLo, MergeHi, MergeCap, runLimit);
    }
    Slot* const v = v_;
    std::int32_t g = lo;
    std::int32_t e = hi;
    segmentDepth_ = 0;
    while (g < e) {
        if (OverBudget()) {
            return false;
        }
        const std::int32_t k = g + 1;
        g = k;
        const Slot keySlot = v[k];
        const std::string_view key = a_.Line(keySlot);

        // Insertion point over the sorted prefix lo .. k - 1: the first
        // position whose line sorts after the key, so equal lines stay in
        // front of it.
        std::int32_t p = k;
        std::int32_t l = lo;
        std::int32_t m = k - 1;
        for (;;) {
            if (!After(a_.Line(v[m]), key)) {
                break;
            }
            auto q = static_cast<std::int32_t>((std::int64_t{l} + m) / 2);
            while (q != m && !After(a_.Line(v[q]), key)) {
                l = q + 1;
                q = static_cast<std::int32_t>((std::int64_t{l} + m) / 2);
            }
            p = q;
            if (q == l) {
                break;
            }
            m = q - 1;
        }

        if (p < k) {
            // The entries after the key that also sort before the line at p
            // go in with it, as one block.
            const std::string_view ref = a_.Line(v[p]);
            std::int32_t x = k + 1;
            while (x - k <= runLimit && x <= e && After(ref, a_.Line(v[x]))) {
                ++x;
            }
            const std::int32_t d = x - k;
            Move(high_, v + k, d);
            Move(v + p + d, v + p, k - p);
            Move(v + p, high_, d);
            shifted_ += k - p;
            if (d > 1) {
                if (x <= e) {
                    PushSegment(x - 1, e);
                }
                g = p;
                e = p + d - 1;
            }
        }
        if (g == e && segmentDepth_ > 0) {
            g = MergeLo.Data()[segmentDepth_];
            e = MergeHi.Data()[segmentDepth_];
            --segmentDepth_;
        }
    }
    return true;
}

// The partition sent every element low and the pivot stands at hi. Trailing
// left-side elements that hold the pivot's own line (up to half of that side)
// move to just before the last right-side element. Every right-side element
// sorts before the pivot, so the block passes no equal line; a left-side line
// that merely sorts after some right-side one is left where it is, since it
// could equal a line that it would pass.
template <class Access>
void QuickEngine<Access>::AllLow(std::int32_t lo, std::int32_t leftLow, std::int32_t lowCount) {
    Slot* const v = v_;
    const std::string_view pivotLine = a_.Line(v[lo + lowCount]);
    std::int32_t p = lo + leftLow;
    while (p > lo + leftLow / 2 && !After(pivotLine, a_.Line(v[p - 1]))) {
        --p;
    }
    const std::int32_t cnt = lo + leftLow - p;
    if (cnt > 0) {
        Move(low_, v + p, cnt);
        Move(v + p, v + lo + leftLow, lowCount - leftLow);
        Move(v + lo + lowCount - cnt - 1, low_, cnt);
        // Slot lo + lowCount - 1 still holds the last right-side element.
    }
}

// The partition sent every element high and the pivot stands at lo. Leading
// right-side elements that hold the pivot's own line (up to half of that
// side) move to just after the pivot. Every left-side element sorts after the
// pivot, so the block passes no equal line.
template <class Access>
void QuickEngine<Access>::AllHigh(std::int32_t lo, std::int32_t leftHigh, std::int32_t highCount) {
    Slot* const v = v_;
    const std::string_view pivotLine = a_.Line(v[lo]);
    std::int32_t d = lo + leftHigh;
    const std::int32_t stop = lo + leftHigh + (highCount - leftHigh) / 2;
    while (d < stop && !After(a_.Line(v[d + 1]), pivotLine)) {
        ++d;
    }
    const std::int32_t cnt = d - (lo + leftHigh);
    if (cnt > 0) {
        Move(low_, v + lo + leftHigh + 1, cnt);
        Move(v + lo + 1 + cnt, v + lo + 1, leftHigh);
        Move(v + lo + 1, low_, cnt);
    }
}

template <class Access>
void QuickEngine<Access>::SmallInsertion(std::int32_t lo, std::int32_t hi) {
    Slot* const v = v_;
    for (std::int32_t h = lo + 1; h <= hi; ++h) {
        const Slot keySlot = v[h];
        const std::string_view key = a_.Line(keySlot);
        std::int32_t j = h;
        while (j > lo && After(a_.Line(v[j - 1]), key)) {
            --j;
        }
        if (j < h) {
            Move(v + j + 1, v + j, h - j);
            v[j] = keySlot;
        }
    }
}

// The stack holds n / 64 + 32 entries for a call on n elements, but the part
// after the pivot is pushed whatever its size, so an unfavourable input can
// need more: a push beyond the capacity grows the stack, keeping its entries.
template <class Access>
void QuickEngine<Access>::PushRange(std::int32_t lo, std::int32_t hi, std::int32_t streak) {
    if (rangeDepth_ + 1 > StackCap) {
        const std::int32_t grown = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{StackCap} * 2 + 1, INT32_MAX - 1));
        StackLo.GrowKeeping(grown, rangeDepth_);
        StackHi.GrowKeeping(grown, rangeDepth_);
        StackStreak.GrowKeeping(grown, rangeDepth_);
        StackCap = grown;
    }
    ++rangeDepth_;
    StackLo.Data()[rangeDepth_] = lo;
    StackHi.Data()[rangeDepth_] = hi;
    StackStreak.Data()[rangeDepth_] = streak;
}

// Nested runs shrink by at least one entry, so the depth stays within the
// run limit the pass made room for; the check keeps a write outside the
// stack impossible all the same.
template <class Access>
void QuickEngine<Access>::PushSegment(std::int32_t g, std::int32_t e) {
    if (segmentDepth_ + 1 > MergeCap) {
        const std::int32_t grown = MergeCap * 2 + 1;
        MergeLo.GrowKeeping(grown, segmentDepth_);
        MergeHi.GrowKeeping(grown, segmentDepth_);
        MergeCap = grown;
    }
    ++segmentDepth_;
    MergeLo.Data()[segmentDepth_] = g;
    MergeHi.Data()[segmentDepth_] = e;
}

// The work budget is spent: the current range and every range still on the
// stack are finished by a stable merge sort. The ranges are disjoint and
// already in their final places relative to one another.
template <class Access>
void QuickEngine<Access>::FinishByMerge(std::int32_t lo, std::int32_t hi) {
    MergeSort(lo, hi);
    ++FallbackRanges;
    while (rangeDepth_ > 0) {
        MergeSort(StackLo.Data()[rangeDepth_], StackHi.Data()[rangeDepth_]);
        ++FallbackRanges;
        --rangeDepth_;
    }
}

// Bottom-up merge sort of v[lo .. hi] through the low buffer: runs of
// kMergeRun entries sorted by insertion, then merges that take the left entry
// whenever the right one does not sort before it. The passes up to blocks of
// kMergeBlock entries are made block after block, so that the lines of a
// block are read from memory once and then from the cache; the merges are
// the same as those of whole passes.
template <class Access>
void QuickEngine<Access>::MergeSort(std::int32_t lo, std::int32_t hi) {
    const std::int64_t n = std::int64_t{hi} - lo + 1;
    Slot* src = v_ + lo;
    Slot* dst = low_;
    // Passes inside a block: enough to merge the largest block into one run.
    const std::int64_t blockSize = std::min<std::int64_t>(n, kMergeBlock);
    int blockPasses = 0;
    for (std::int64_t width = kMergeRun; width < blockSize; width *= 2) {
        ++blockPasses;
    }
    for (std::int64_t block = 0; block < n; block += kMergeBlock) {
        const std::int64_t blockEnd = std::min(block + kMergeBlock, n);
        for (std::int64_t s = block; s < blockEnd; s += kMergeRun) {
            InsertionRun(src, s, std::min(s + kMergeRun, blockEnd));
        }
        Slot* from = src;
        Slot* to = dst;
        std::int64_t width = kMergeRun;
        for (int pass = 0; pass < blockPasses; ++pass, width *= 2) {
            for (std::int64_t begin = block; begin < blockEnd; begin += 2 * width) {
                const std::int64_t middle = std::min(begin + width, blockEnd);
                const std::int64_t end = std::min(begin + 2 * width, blockEnd);
                MergeRuns(from, to, begin, middle, end);
            }
            std::swap(from, to);
        }
    }
    if (blockPasses % 2 != 0) {
        std::swap(src, dst);
    }
    for (std::int64_t width = kMergeBlock; width < n; width *= 2) {
        for (std::int64_t begin = 0; begin < n; begin += 2 * width) {
            const std::int64_t middle = std::min(begin + width, n);
            const std::int64_t end = std::min(begin + 2 * width, n);
            MergeRuns(src, dst, begin, middle, end);
        }
        std::swap(src, dst);
    }
    if (src != v_ + lo) {
        Move(v_ + lo, src, n);
    }
}

// Insertion sort of s[begin .. end - 1], each entry moving down while the
// entry before it sorts after it: the comparisons of the small-range
// insertion, with the key's head word read once.
template <class Access>
void QuickEngine<Access>::InsertionRun(Slot* s, std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin + 1; h < end; ++h) {
        const Slot keySlot = s[h];
        const LineComparer::Head key = HeadOfSlot(keySlot);
        std::int64_t j = h;
        while (j > begin && HeadAfter(HeadOfSlot(s[j - 1]), key)) {
            s[j] = s[j - 1];
            --j;
        }
        s[j] = keySlot;
    }
}

// Merges src[begin .. middle - 1] and src[middle .. end - 1] into dst. The
// head of the front entry of each run is kept, so each step reads one new
// line, asked for kMergeAhead entries of its run in advance; the choice of
// side is made without a branch.
template <class Access>
void QuickEngine<Access>::MergeRuns(const Slot* src, Slot* dst, std::int64_t begin,
                                    std::int64_t middle, std::int64_t end) {
    if (middle >= end || !HeadAfter(HeadOfSlot(src[middle - 1]), HeadOfSlot(src[middle]))) {
        Move(dst + begin, src + begin, end - begin);  // already in order
        return;
    }
    for (std::int64_t k = 1; k <= kMergeAhead; ++k) {
        a_.Prefetch(src, std::min(begin + k, end - 1), std::min(begin + k, end - 1));
        a_.Prefetch(src, std::min(middle + k, end - 1), std::min(middle + k, end - 1));
    }
    std::int64_t i = begin;
    std::int64_t j = middle;
    std::int64_t out = begin;
    Slot left = src[i];
    Slot right = src[j];
    LineComparer::Head leftHead = HeadOfSlot(left);
    LineComparer::Head rightHead = HeadOfSlot(right);
    for (;;) {
        const bool takeRight = HeadAfter(leftHead, rightHead);
        dst[out++] = takeRight ? right : left;
        i += static_cast<std::int64_t>(!takeRight);
        j += static_cast<std::int64_t>(takeRight);
        if (i == middle || j == end) {
            break;
        }
        const std::int64_t next = takeRight ? j : i;
        a_.Prefetch(src, std::min(next + 2 * kMergeAhead, end - 1),
                    std::min(next + kMergeAhead, end - 1));
        const Slot slot = src[next];
        const LineComparer::Head head = HeadOfSlot(slot);
        left = takeRight ? left : slot;
        right = takeRight ? slot : right;
        leftHead = takeRight ? leftHead : head;
        rightHead = takeRight ? head : rightHead;
    }
    Move(dst + out, src + i, middle - i);
    out += middle - i;
    Move(dst + out, src + j, end - j);
}

}  // namespace brisk::modStableQuick::detail
