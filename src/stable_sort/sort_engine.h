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
#include <utility>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_pool.h"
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

// One task of a sort call: the range it was given, and every range that its
// partitions leave to it, on the stacks of the worker that runs it. A call's
// tasks are disjoint ranges of the same slots, and each step on a range uses
// only the buffer slots of that range (slot i of a buffer serves element i),
// so no two tasks touch the same slot of anything. A partition of lo .. hi
// puts the elements that go before the pivot in BufLow from slot lo up, and
// those that go after it in BufLow from slot hi down: the hi - lo elements
// fit in the hi - lo + 1 slots. The block-insertion pass parks its runs, and
// the adjustments their blocks, in BufLow at the slots of the elements they
// park. So a call touches n slots of buffer memory, as one partition at a
// time from slot 0 of each buffer did, and BufHigh not at all.
//
// Which ranges become tasks depends only on their sizes (ShareSizes), and
// each task keeps its own work budget, so every step of every range, and
// every comparison, is the same whatever the number of workers and their
// timing; the workers only decide when a step is made.
template <class Access>
class QuickEngine {
  public:
    using Slot = typename Access::Slot;

    // slots and buffer: element 0 of the call's range, and its buffer slot.
    QuickEngine(const Access& access, const LineComparer& compare, Slot* slots, Slot* buffer,
                std::int32_t order, std::int64_t budget, const StackSpace& stacks, SortPool& pool,
                const ShareSizes& share) noexcept
        : a_(access),
          cmp_(compare),
          v_(slots),
          low_(buffer),
          order_(order),
          budget_(budget),
          stacks_(stacks),
          pool_(pool),
          share_(share) {}

    // Sorts v[lo .. hi], hi > lo; streak: lopsided partitions in a row that
    // made the range. Ranges of share.spawnMin or more that the partitions
    // push go to the pool as tasks of their own.
    void Run(std::int32_t lo, std::int32_t hi, std::int32_t streak);

    std::int64_t Comparisons() const noexcept { return comparisons_; }
    std::int64_t Fallbacks() const noexcept { return fallbacks_; }
    std::int64_t Lopsided() const noexcept { return lopsided_; }
    std::int64_t Chunked() const noexcept { return chunked_; }
    std::int64_t SharedMerges() const noexcept { return sharedMerges_; }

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
    void PartitionInChunks(std::int32_t lo, std::int32_t mid, std::int32_t hi, Slot pivot);
    // Scans v[from .. to - 1], all on one side of the pivot (kLeft: before
    // it), writing each element that goes before the pivot to front[nl] and
    // each that goes after it to back[-nh]; nl and nh count them.
    template <bool kAscending, bool kLeft>
    void Scan(std::int32_t from, std::int32_t to, std::int32_t prefetchLimit, Slot pivot,
              Slot* front, Slot* back, std::int32_t& nl, std::int32_t& nh) const noexcept;
    // v[to .. to + count - 1] = from[0], from[-1], ...
    static void MoveReversed(Slot* to, const Slot* from, std::int32_t count) noexcept {
        for (std::int32_t j = 0; j < count; ++j) {
            to[j] = from[-j];
        }
    }
    // False when the pass stopped for the work budget, the range unsorted.
    bool BlockInsertion(std::int32_t lo, std::int32_t hi);
    void AllLow(std::int32_t lo, std::int32_t leftLow, std::int32_t lowCount);
    void AllHigh(std::int32_t lo, std::int32_t leftHigh, std::int32_t highCount);
    void SmallInsertion(std::int32_t lo, std::int32_t hi);
    void PushRange(std::int32_t lo, std::int32_t hi, std::int32_t streak);
    void PushSegment(std::int32_t g, std::int32_t e);
    void FinishByMerge(std::int32_t lo, std::int32_t hi);
    void MergeSort(std::int32_t lo, std::int32_t hi);
    // The merge sort's steps count their comparisons in `count`: a step run
    // by a helping worker counts in a counter of its own.
    void MergeRuns(const Slot* src, Slot* dst, std::int64_t begin, std::int64_t middle,
                   std::int64_t end, std::int64_t& count) const;
    void InsertionRun(Slot* s, std::int64_t begin, std::int64_t end, std::int64_t& count) const;
    // Calls step(c) for c = 0 .. steps - 1, each once: on every idle worker
    // when the steps together cover `elements` >= share_.partitionMin
    // elements, else in order on this one. The comparisons that the steps
    // count are added to comparisons_. True when they were shared out.
    template <class Step>
    bool MergeSteps(std::int64_t elements, std::int64_t steps, const Step& step);

    LineComparer::Head HeadOfSlot(Slot s) const noexcept { return cmp_.HeadOf(a_.Line(s)); }
    // a sorts after b, counted as one comparison.
    bool HeadAfter(const LineComparer::Head& a, const LineComparer::Head& b) noexcept {
        return HeadAfter(a, b, comparisons_);
    }
    bool HeadAfter(const LineComparer::Head& a, const LineComparer::Head& b,
                   std::int64_t& count) const noexcept {
        ++count;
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
    std::int32_t order_;
    std::int64_t budget_;
    StackSpace stacks_;
    SortPool& pool_;
    ShareSizes share_;
    std::int64_t comparisons_ = 0;
    std::int64_t shifted_ = 0;
    std::int64_t fallbacks_ = 0;
    std::int64_t lopsided_ = 0;
    std::int64_t chunked_ = 0;
    std::int64_t sharedMerges_ = 0;

    // Counts of the last partition.
    std::int32_t leftLow_ = 0;
    std::int32_t leftHigh_ = 0;
    std::int32_t lowCount_ = 0;
    std::int32_t highCount_ = 0;

    std::int32_t rangeDepth_ = 0;
    std::int32_t segmentDepth_ = 0;
};

template <class Access>
void QuickEngine<Access>::Run(std::int32_t lo, std::int32_t hi, std::int32_t streak) {
    rangeDepth_ = 0;
    for (;;) {
        if (OverBudget()) {
            FinishByMerge(lo, hi);
            return;
        }
        if (streak > kLopsidedStreakLimit) {
            // This range keeps splitting off only slivers: merge it, then
            // go on with the ranges that wait.
            MergeSort(lo, hi);
            ++lopsided_;
            if (rangeDepth_ == 0) {
                return;
            }
            lo = stacks_.lo->Data()[rangeDepth_];
            hi = stacks_.hi->Data()[rangeDepth_];
            streak = stacks_.streak->Data()[rangeDepth_];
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
            if (highCount >= share_.spawnMin) {
                pool_.Spawn(RangeTask{lo + lowCount + 1, hi, streak});
            } else if (highCount >= 2) {
                PushRange(lo + lowCount + 1, hi, streak);
            }
            hi = lo + lowCount - 1;
        } else if (highCount >= 2) {
            lo = lo + lowCount + 1;
        } else if (rangeDepth_ == 0) {
            return;
        } else {
            lo = stacks_.lo->Data()[rangeDepth_];
            hi = stacks_.hi->Data()[rangeDepth_];
            streak = stacks_.streak->Data()[rangeDepth_];
            --rangeDepth_;
        }
    }
}

// Copies every element but the pivot, in scan order, to the buffer of its
// side, then copies the buffers back around the pivot.
template <class Access>
void QuickEngine<Access>::Partition(std::int32_t lo, std::int32_t mid, std::int32_t hi,
                                    Slot pivot) {
    comparisons_ += hi - lo;
    if (pool_.Workers() > 1 && hi - lo >= share_.partitionMin) {
        PartitionInChunks(lo, mid, hi, pivot);
        return;
    }
    Slot* const front = low_ + lo;
    Slot* const back = low_ + hi;
    std::int32_t nl = 0;
    std::int32_t nh = 0;
    if (order_ == 1) {
        Scan<true, true>(lo, mid, hi, pivot, front, back, nl, nh);
    } else {
        Scan<false, true>(lo, mid, hi, pivot, front, back, nl, nh);
    }
    leftLow_ = nl;
    leftHigh_ = nh;
    if (order_ == 1) {
        Scan<true, false>(mid + 1, hi + 1, hi, pivot, front, back, nl, nh);
    } else {
        Scan<false, false>(mid + 1, hi + 1, hi, pivot, front, back, nl, nh);
    }
    lowCount_ = nl;
    highCount_ = nh;

    // When nothing changed sides the copy-back would write every slot with
    // the value it holds.
    if (leftHigh_ == 0 && lowCount_ == leftLow_) {
        return;
    }
    Move(v_ + lo, front, lowCount_);
    v_[lo + lowCount_] = pivot;
    MoveReversed(v_ + lo + lowCount_ + 1, back, highCount_);
}

// The same partition, shared out: each chunk of either side is scanned into
// the buffer slots of its own elements, front and back, then each chunk's
// elements are copied to where the one scan would have put them (their
// side's elements of the chunks before it come first). The buffer's contents
// differ from those of the one scan, the slots afterwards do not.
template <class Access>
void QuickEngine<Access>::PartitionInChunks(std::int32_t lo, std::int32_t mid, std::int32_t hi,
                                            Slot pivot) {
    ++chunked_;
    const std::int32_t size = share_.partitionChunk;
    const std::int32_t leftChunks = (mid - lo + size - 1) / size;
    const std::int32_t rightChunks = (hi - mid + size - 1) / size;
    const std::int32_t chunks = leftChunks + rightChunks;
    struct Chunk {
        std::int32_t from;
        std::int32_t to;
        std::int32_t nl;
        std::int32_t nh;
    };
    std::vector<Chunk> part(static_cast<std::size_t>(chunks));
    for (std::int32_t c = 0; c < chunks; ++c) {
        const bool left = c < leftChunks;
        const std::int32_t from = left ? lo + c * size : mid + 1 + (c - leftChunks) * size;
        const std::int32_t end = left ? mid : hi + 1;
        part[static_cast<std::size_t>(c)] = {from, std::min(from + size, end), 0, 0};
    }
    const bool ascending = order_ == 1;
    pool_.ForChunks(chunks, [&](std::int32_t c) {
        Chunk& k = part[static_cast<std::size_t>(c)];
        const bool left = c < leftChunks;
        const std::int32_t limit = k.to - 1;
        Slot* const front = low_ + k.from;
        Slot* const back = low_ + k.to - 1;
        if (ascending) {
            left ? Scan<true, true>(k.from, k.to, limit, pivot, front, back, k.nl, k.nh)
                 : Scan<true, false>(k.from, k.to, limit, pivot, front, back, k.nl, k.nh);
        } else {
            left ? Scan<false, true>(k.from, k.to, limit, pivot, front, back, k.nl, k.nh)
                 : Scan<false, false>(k.from, k.to, limit, pivot, front, back, k.nl, k.nh);
        }
    });

    // Where each chunk's elements go: the low ones from lo on, the high ones
    // after the pivot, in chunk order.
    std::vector<std::int32_t> lowAt(static_cast<std::size_t>(chunks));
    std::vector<std::int32_t> highAt(static_cast<std::size_t>(chunks));
    std::int32_t nl = 0;
    std::int32_t nh = 0;
    for (std::int32_t c = 0; c < chunks; ++c) {
        if (c == leftChunks) {
            leftLow_ = nl;
            leftHigh_ = nh;
        }
        lowAt[static_cast<std::size_t>(c)] = nl;
        highAt[static_cast<std::size_t>(c)] = nh;
        nl += part[static_cast<std::size_t>(c)].nl;
        nh += part[static_cast<std::size_t>(c)].nh;
    }
    if (leftChunks == chunks) {
        leftLow_ = nl;
        leftHigh_ = nh;
    }
    lowCount_ = nl;
    highCount_ = nh;
    if (leftHigh_ == 0 && lowCount_ == leftLow_) {
        return;  // nothing changed sides
    }
    const std::int32_t highBase = lo + lowCount_ + 1;
    pool_.ForChunks(chunks, [&](std::int32_t c) {
        const Chunk& k = part[static_cast<std::size_t>(c)];
        Move(v_ + lo + lowAt[static_cast<std::size_t>(c)], low_ + k.from, k.nl);
        MoveReversed(v_ + highBase + highAt[static_cast<std::size_t>(c)], low_ + k.to - 1, k.nh);
    });
    v_[lo + lowCount_] = pivot;
}

// The scan of a partition. Each element is written to both ends and only
// the count of its side advances, so the scan has no branch on the outcome.
// With the ascending order (kAscending, SortOrder 1) "sorts after" is
// "greater", decided on the head words without forming a three-way result.
template <class Access>
template <bool kAscending, bool kLeft>
void QuickEngine<Access>::Scan(std::int32_t from, std::int32_t to, std::int32_t prefetchLimit,
                               Slot pivot, Slot* const front, Slot* const back, std::int32_t& nlOut,
                               std::int32_t& nhOut) const noexcept {
    // Locals, not members: the buffer stores could alias members, which
    // the scans would then reload for every element.
    const Access acc = a_;
    const LineComparer cmp = cmp_;
    const std::string_view keyLine = acc.Line(pivot);
    const std::uint64_t keyWord = cmp.HeadWord(keyLine.data(), keyLine.size());
    const std::uint64_t keySwapped = LineComparer::Swapped(keyWord);
    std::int32_t nl = nlOut;
    std::int32_t nh = nhOut;
    const Slot* const v = v_;
    const int order = order_;

    // Left of the pivot: the element's line sorts after the pivot's (element
    // as first operand). Right of it: the pivot's line sorts after the
    // element's (pivot as first operand).
    auto goesHigh = [&](std::string_view line) -> bool {
        const std::uint64_t w = cmp.HeadWord(line.data(), line.size());
        if constexpr (kAscending) {
            if (w != keyWord) [[likely]] {
                if constexpr (kLeft) {
                    return LineComparer::WordAbove(w, LineComparer::Swapped(w), keyWord,
                                                   keySwapped);
                } else {
                    return !LineComparer::WordAbove(keyWord, keySwapped, w,
                                                    LineComparer::Swapped(w));
                }
            }
            if constexpr (kLeft) {
                return cmp.CompareTail(line, keyLine) > 0;
            } else {
                return cmp.CompareTail(keyLine, line) <= 0;
            }
        } else {
            if constexpr (kLeft) {
                return cmp(LineComparer::Head{line, w}, LineComparer::Head{keyLine, keyWord}) ==
                       order;
            } else {
                return cmp(LineComparer::Head{keyLine, keyWord}, LineComparer::Head{line, w}) !=
                       order;
            }
        }
    };

    for (std::int32_t m = from; m < to; ++m) {
        acc.Prefetch(v, std::min(m + 2 * kPrefetchAhead, prefetchLimit),
                     std::min(m + kPrefetchAhead, prefetchLimit));
        const Slot e = v[m];
        const bool up = goesHigh(acc.Line(e));
        // Both slots are free (nl + nh < the slots between them), or the
        // same one.
        front[nl] = e;
        back[-nh] = e;
        nh += static_cast<std::int32_t>(up);
        nl += static_cast<std::int32_t>(!up);
    }
    nlOut = nl;
    nhOut = nh;
}

template <class Access>
bool QuickEngine<Access>::BlockInsertion(std::int32_t lo, std::int32_t hi) {
    const std::int32_t runLimit = RunLimit(hi - lo + 1);
    if (runLimit > *stacks_.mergeCap) {
        EnsureScratch(*stacks_.mergeLo, *stacks_.mergeHi, *stacks_.mergeCap, runLimit);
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
            Move(low_ + k, v + k, d);
            Move(v + p + d, v + p, k - p);
            Move(v + p, low_ + k, d);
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
            g = stacks_.mergeLo->Data()[segmentDepth_];
            e = stacks_.mergeHi->Data()[segmentDepth_];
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
        Move(low_ + p, v + p, cnt);
        Move(v + p, v + lo + leftLow, lowCount - leftLow);
        Move(v + lo + lowCount - cnt - 1, low_ + p, cnt);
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
        Move(low_ + lo + leftHigh + 1, v + lo + leftHigh + 1, cnt);
        Move(v + lo + 1 + cnt, v + lo + 1, leftHigh);
        Move(v + lo + 1, low_ + lo + leftHigh + 1, cnt);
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
    std::int32_t& cap = *stacks_.cap;
    if (rangeDepth_ + 1 > cap) {
        const std::int32_t grown = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{cap} * 2 + 1, INT32_MAX - 1));
        stacks_.lo->GrowKeeping(grown, rangeDepth_);
        stacks_.hi->GrowKeeping(grown, rangeDepth_);
        stacks_.streak->GrowKeeping(grown, rangeDepth_);
        cap = grown;
    }
    ++rangeDepth_;
    stacks_.lo->Data()[rangeDepth_] = lo;
    stacks_.hi->Data()[rangeDepth_] = hi;
    stacks_.streak->Data()[rangeDepth_] = streak;
}

// Nested runs shrink by at least one entry, so the depth stays within the
// run limit the pass made room for; the check keeps a write outside the
// stack impossible all the same.
template <class Access>
void QuickEngine<Access>::PushSegment(std::int32_t g, std::int32_t e) {
    std::int32_t& cap = *stacks_.mergeCap;
    if (segmentDepth_ + 1 > cap) {
        const std::int32_t grown = cap * 2 + 1;
        stacks_.mergeLo->GrowKeeping(grown, segmentDepth_);
        stacks_.mergeHi->GrowKeeping(grown, segmentDepth_);
        cap = grown;
    }
    ++segmentDepth_;
    stacks_.mergeLo->Data()[segmentDepth_] = g;
    stacks_.mergeHi->Data()[segmentDepth_] = e;
}

// The work budget is spent: the current range and every range still on the
// stack are finished by a stable merge sort. The ranges are disjoint and
// already in their final places relative to one another.
template <class Access>
void QuickEngine<Access>::FinishByMerge(std::int32_t lo, std::int32_t hi) {
    MergeSort(lo, hi);
    ++fallbacks_;
    while (rangeDepth_ > 0) {
        MergeSort(stacks_.lo->Data()[rangeDepth_], stacks_.hi->Data()[rangeDepth_]);
        ++fallbacks_;
        --rangeDepth_;
    }
}

// Bottom-up merge sort of v[lo .. hi] through the low buffer: runs of
// kMergeRun entries sorted by insertion, then merges that take the left entry
// whenever the right one does not sort before it. The passes up to blocks of
// kMergeBlock entries are made block after block, so that the lines of a
// block are read from memory once and then from the cache; the merges are
// the same as those of whole passes. The blocks, and then the merges of each
// later pass, are independent of one another (each writes only its own
// slots), so a big range shares them out; only the last passes, of few long
// merges, leave workers idle.
template <class Access>
void QuickEngine<Access>::MergeSort(std::int32_t lo, std::int32_t hi) {
    const std::int64_t n = std::int64_t{hi} - lo + 1;
    Slot* src = v_ + lo;
    Slot* dst = low_ + lo;
    // Passes inside a block: enough to merge the largest block into one run.
    const std::int64_t blockSize = std::min<std::int64_t>(n, kMergeBlock);
    int blockPasses = 0;
    for (std::int64_t width = kMergeRun; width < blockSize; width *= 2) {
        ++blockPasses;
    }
    // Each step of a shared pass covers at least a partition chunk.
    const std::int64_t grain = std::max<std::int64_t>(share_.partitionChunk, 1);
    const std::int64_t blocksPerStep = std::max<std::int64_t>(1, grain / kMergeBlock);
    const std::int64_t blocks = (n + kMergeBlock - 1) / kMergeBlock;
    bool shared = MergeSteps(
        n, (blocks + blocksPerStep - 1) / blocksPerStep,
        [&](std::int64_t step, std::int64_t& count) {
            const std::int64_t first = step * blocksPerStep * kMergeBlock;
            const std::int64_t last = std::min(first + blocksPerStep * kMergeBlock, n);
            for (std::int64_t block = first; block < last; block += kMergeBlock) {
                const std::int64_t blockEnd = std::min(block + kMergeBlock, n);
                for (std::int64_t s = block; s < blockEnd; s += kMergeRun) {
                    InsertionRun(src, s, std::min(s + kMergeRun, blockEnd), count);
                }
                Slot* from = src;
                Slot* to = dst;
                std::int64_t width = kMergeRun;
                for (int pass = 0; pass < blockPasses; ++pass, width *= 2) {
                    for (std::int64_t begin = block; begin < blockEnd; begin += 2 * width) {
                        const std::int64_t middle = std::min(begin + width, blockEnd);
                        const std::int64_t end = std::min(begin + 2 * width, blockEnd);
                        MergeRuns(from, to, begin, middle, end, count);
                    }
                    std::swap(from, to);
                }
            }
        });
    if (blockPasses % 2 != 0) {
        std::swap(src, dst);
    }
    for (std::int64_t width = kMergeBlock; width < n; width *= 2) {
        const std::int64_t merges = (n + 2 * width - 1) / (2 * width);
        const std::int64_t mergesPerStep = std::max<std::int64_t>(1, grain / (2 * width));
        shared |=
            MergeSteps(n, (merges + mergesPerStep - 1) / mergesPerStep,
                       [&](std::int64_t step, std::int64_t& count) {
                           const std::int64_t first = step * mergesPerStep * 2 * width;
                           const std::int64_t last = std::min(first + mergesPerStep * 2 * width, n);
                           for (std::int64_t begin = first; begin < last; begin += 2 * width) {
                               const std::int64_t middle = std::min(begin + width, n);
                               const std::int64_t end = std::min(begin + 2 * width, n);
                               MergeRuns(src, dst, begin, middle, end, count);
                           }
                       });
        std::swap(src, dst);
    }
    if (src != v_ + lo) {
        const std::int64_t pieces = (n + grain - 1) / grain;
        MergeSteps(n, pieces, [&](std::int64_t step, std::int64_t&) {
            const std::int64_t first = step * grain;
            Move(v_ + lo + first, src + first, std::min(grain, n - first));
        });
    }
    sharedMerges_ += static_cast<std::int64_t>(shared);
}

template <class Access>
template <class Step>
bool QuickEngine<Access>::MergeSteps(std::int64_t elements, std::int64_t steps, const Step& step) {
    if (pool_.Workers() == 1 || elements < share_.partitionMin || steps <= 1) {
        for (std::int64_t c = 0; c < steps; ++c) {
            step(c, comparisons_);
        }
        return false;
    }
    // Each step counts in its own slot; their sum is the same whoever ran
    // them.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(steps), 0);
    pool_.ForChunks(static_cast<std::int32_t>(steps),
                    [&](std::int32_t c) { step(c, counts[static_cast<std::size_t>(c)]); });
    for (const std::int64_t c : counts) {
        comparisons_ += c;
    }
    return true;
}

// Insertion sort of s[begin .. end - 1], each entry moving down while the
// entry before it sorts after it: the comparisons of the small-range
// insertion, with the key's head word read once.
template <class Access>
void QuickEngine<Access>::InsertionRun(Slot* s, std::int64_t begin, std::int64_t end,
                                       std::int64_t& count) const {
    // A local count: the slot stores could alias the caller's counter.
    std::int64_t made = 0;
    for (std::int64_t h = begin + 1; h < end; ++h) {
        const Slot keySlot = s[h];
        const LineComparer::Head key = HeadOfSlot(keySlot);
        std::int64_t j = h;
        while (j > begin && HeadAfter(HeadOfSlot(s[j - 1]), key, made)) {
            s[j] = s[j - 1];
            --j;
        }
        s[j] = keySlot;
    }
    count += made;
}

// Merges src[begin .. middle - 1] and src[middle .. end - 1] into dst. The
// head of the front entry of each run is kept, so each step reads one new
// line, asked for kMergeAhead entries of its run in advance; the choice of
// side is made without a branch.
template <class Access>
void QuickEngine<Access>::MergeRuns(const Slot* src, Slot* dst, std::int64_t begin,
                                    std::int64_t middle, std::int64_t end,
                                    std::int64_t& count) const {
    if (middle >= end || !HeadAfter(HeadOfSlot(src[middle - 1]), HeadOfSlot(src[middle]), count)) {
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
    // The entry after each front, with its head, is read one step before it
    // can be needed, so that no step waits for a load decided by the
    // comparison before it. (Past a run's end it stands for nothing.)
    Slot leftNext = src[std::min(i + 1, middle - 1)];
    Slot rightNext = src[std::min(j + 1, end - 1)];
    LineComparer::Head leftNextHead = HeadOfSlot(leftNext);
    LineComparer::Head rightNextHead = HeadOfSlot(rightNext);
    std::int64_t made = 0;  // local, as in InsertionRun
    for (;;) {
        const bool takeRight = HeadAfter(leftHead, rightHead, made);
        dst[out++] = takeRight ? right : left;
        i += static_cast<std::int64_t>(!takeRight);
        j += static_cast<std::int64_t>(takeRight);
        if (i == middle || j == end) {
            break;
        }
        // The run that gave its front moves on to the entry after it, and
        // reads the one after that.
        const std::int64_t after =
            takeRight ? std::min(j + 1, end - 1) : std::min(i + 1, middle - 1);
        a_.Prefetch(src, std::min(after + 2 * kMergeAhead, end - 1),
                    std::min(after + kMergeAhead, end - 1));
        const Slot fetched = src[after];
        const LineComparer::Head fetchedHead = HeadOfSlot(fetched);
        left = takeRight ? left : leftNext;
        leftHead = takeRight ? leftHead : leftNextHead;
        right = takeRight ? rightNext : right;
        rightHead = takeRight ? rightNextHead : rightHead;
        leftNext = takeRight ? leftNext : fetched;
        leftNextHead = takeRight ? leftNextHead : fetchedHead;
        rightNext = takeRight ? fetched : rightNext;
        rightNextHead = takeRight ? fetchedHead : rightNextHead;
    }
    count += made;
    Move(dst + out, src + i, middle - i);
    out += middle - i;
    Move(dst + out, src + j, end - j);
}

}  // namespace brisk::modStableQuick::detail
