#include "stable_sort/mod_stable_quick.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "stable_sort/sort_engine.h"
#include "stable_sort/sort_pool.h"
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

unsigned SortThreads = 0;

namespace {

// The stacks of a worker other than the calling thread.
struct OwnedStacks {
    ScratchArray<std::int32_t> lo;
    ScratchArray<std::int32_t> hi;
    ScratchArray<std::int32_t> streak;
    std::int32_t cap = 0;
    ScratchArray<std::int32_t> mergeLo;
    ScratchArray<std::int32_t> mergeHi;
    std::int32_t mergeCap = 0;
};

// Index w - 1 holds the stacks of worker w.
std::vector<std::unique_ptr<OwnedStacks>> OtherWorkers;

}  // namespace

StackSpace WorkerStacks(unsigned w, std::int32_t request) {
    StackSpace s{&StackLo, &StackHi, &StackStreak, &StackCap, &MergeLo, &MergeHi, &MergeCap};
    if (w > 0) {
        while (OtherWorkers.size() < w) {
            OtherWorkers.push_back(std::make_unique<OwnedStacks>());
        }
        OwnedStacks& o = *OtherWorkers[w - 1];
        s = {&o.lo, &o.hi, &o.streak, &o.cap, &o.mergeLo, &o.mergeHi, &o.mergeCap};
    }
    EnsureScratch(*s.lo, *s.hi, *s.cap, request);
    if (s.streak->Highest() < *s.cap) {
        s.streak->CreateAnew(*s.cap);
    }
    EnsureScratch(*s.mergeLo, *s.mergeHi, *s.mergeCap, request);
    return s;
}

namespace detail {

// A pushed range of this many elements or more is a task of its own: some
// milliseconds of work, against a lock and a wake-up to hand it off, and a
// list of ten million lines makes hundreds of them to share out. Its budget
// (below) is at least that of a 130 000-element call, so no task of a list
// that a single call would have sorted without the fallback reaches it.
inline constexpr std::int32_t kSpawnMin = 1 << 15;
// Ranges this large are partitioned in chunks by every idle worker: the
// first partitions of a call are whole passes over the list, which one
// worker alone would make while the others wait. A range this large that the
// merge sort takes is shared out likewise: on a list with long sorted runs it
// can be a third of the list, and the last work of the call.
inline constexpr std::int32_t kPartitionMin = 1 << 18;
inline constexpr std::int32_t kPartitionChunk = 1 << 15;
// A call on fewer elements than this takes a few milliseconds at most, less
// than starting the threads would cost: it runs on the calling thread alone.
inline constexpr std::int32_t kThreadsMin = 1 << 17;

ShareSizes Share = {kSpawnMin, kPartitionMin, kPartitionChunk, kThreadsMin};

std::int64_t ComparisonCount = 0;
std::int64_t FallbackRanges = 0;
std::int64_t LopsidedRanges = 0;
std::int64_t ChunkedPartitions = 0;
std::int64_t SharedMergeSorts = 0;
unsigned LastCallWorkers = 0;

// The middle element is the only pivot, so some inputs make every partition
// settle little more than its pivot: an ascending list followed by the same
// list descending costs n^2/4 comparisons, which is minutes for a million
// lines and days for ten million, with the caller frozen all the while. A task
// (the whole call, for fewer than kSpawnMin elements) may therefore spend this
// much work in the quicksort; past it, the ranges that it still holds are
// finished by a stable merge sort, which bounds the call to O(n log n). The
// budget belongs to the task, not to the call, so that whether a range is
// merge sorted never depends on how far the other tasks have come. Four comparisons per element and
// halving step is well above what the quicksort spends on inputs it handles well (about 1.4 n log2
// n on shuffled lines, 2 (n - 1) on sorted ones); the floor keeps the quicksort's exact costs on
// small inputs, the n^2/4 + 1 of that list included up to 700 elements and more.
inline constexpr std::int64_t kBudgetPerHalving = 4;
inline constexpr std::int64_t kBudgetFloor = std::int64_t{1} << 17;

std::int64_t SpawnedBudget(std::int64_t n) noexcept {
    const auto halvings = static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(n)));
    return kBudgetPerHalving * n * halvings;
}

// The floor is the call's: given to every task, it would let an input that
// the share sizes cut into many small tasks work far longer than the call
// could in one.
std::int64_t ComparisonBudget(std::int64_t n) noexcept {
    return kBudgetFloor + SpawnedBudget(n);
}

}  // namespace detail

std::int32_t GetSortOrder() noexcept {
    if (SortOrder == 0) {
        SortOrder = 1;
    }
    return SortOrder;
}

void SetSortThreads(unsigned threads) noexcept {
    SortThreads = threads;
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
        // On the workers of the sort to come: the first touch of a new
        // index's pages is most of this pass.
        const std::int64_t count = std::int64_t{hi} - lo + 1;
        if (count <= std::numeric_limits<std::int32_t>::max()) {
            std::int32_t* const entries = &indices[lo];
            ShareOut(static_cast<std::int32_t>(count), 1, [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t k = from; k < to; ++k) {
                    entries[k] = lo + k;
                }
            });
            return;
        }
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

// The workers of a call: as many as asked for (every processor by default),
// one when the list is small, and never more than there are chunks of a
// partition of the whole list.
unsigned WorkersFor(std::int32_t n, const detail::ShareSizes& share) {
    if (n < share.threadsMin) {
        return 1;
    }
    const unsigned asked = SortThreads == 0 ? detail::AvailableProcessors() : SortThreads;
    const auto chunks = static_cast<unsigned>(n / share.partitionChunk + 1);
    return std::max(1U, std::min(asked, chunks));
}

}  // namespace

unsigned PassWorkers(std::int32_t n) {
    return WorkersFor(n, detail::Share);
}

void ShareOut(std::int32_t n, std::int32_t unit,
              const std::function<void(std::int32_t from, std::int32_t to)>& piece) {
    if (n <= 0) {
        return;
    }
    const detail::ShareSizes share = detail::Share;
    const std::int32_t grain = std::max(1, share.partitionChunk / unit);
    const unsigned workers =
        WorkersFor(static_cast<std::int32_t>(std::min<std::int64_t>(
                       std::int64_t{n} * unit, std::numeric_limits<std::int32_t>::max())),
                   share);
    if (workers == 1 || n <= grain) {
        piece(0, n);
        return;
    }
    const std::int32_t pieces = static_cast<std::int32_t>((std::int64_t{n} + grain - 1) / grain);
    detail::SortPool& pool = detail::SortPool::Shared();
    pool.Run(workers, detail::RangeTask{0, n - 1, 0}, [&](unsigned, const detail::RangeTask&) {
        pool.ForChunks(pieces, [&](std::int32_t c) {
            const std::int64_t from = std::int64_t{c} * grain;
            piece(static_cast<std::int32_t>(from),
                  static_cast<std::int32_t>(std::min<std::int64_t>(from + grain, n)));
        });
    });
}

std::int32_t PassChunk() noexcept {
    return detail::Share.partitionChunk;
}

void SharePieces(std::int32_t pieces, unsigned workers,
                 const std::function<void(std::int32_t piece)>& piece) {
    if (workers <= 1 || pieces <= 1) {
        for (std::int32_t p = 0; p < pieces; ++p) {
            piece(p);
        }
        return;
    }
    detail::SortPool& pool = detail::SortPool::Shared();
    pool.Run(workers, detail::RangeTask{0, pieces - 1, 0},
             [&](unsigned, const detail::RangeTask&) { pool.ForChunks(pieces, piece); });
}

namespace {

template <class Access>
void RunEngine(const Access& access, const WordList& words, typename Access::Slot* slots,
               std::int32_t n, std::int32_t order) {
    using Slot = typename Access::Slot;
    // Everything the workers read is fixed here, before any of them starts.
    const detail::ShareSizes share = detail::Share;
    const unsigned workers = WorkersFor(n, share);
    std::vector<StackSpace> stacks;
    stacks.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        stacks.push_back(WorkerStacks(w, n / 64 + 32));
    }
    Slot* const buffer = BufLow.Slots<Slot>();
    const detail::LineComparer compare(words);
    struct Totals {
        std::int64_t comparisons = 0;
        std::int64_t fallbacks = 0;
        std::int64_t lopsided = 0;
        std::int64_t chunked = 0;
        std::int64_t sharedMerges = 0;
    };
    std::vector<Totals> totals(workers);  // each written by its worker only

    detail::SortPool& pool = detail::SortPool::Shared();
    pool.Run(
        workers, detail::RangeTask{0, n - 1, 0}, [&](unsigned w, const detail::RangeTask& task) {
            detail::QuickEngine<Access> engine(access, compare, slots, buffer, order,
                                               task.lo == 0 && task.hi == n - 1
                                                   ? detail::ComparisonBudget(n)
                                                   : detail::SpawnedBudget(task.hi - task.lo + 1),
                                               stacks[w], pool, share);
            engine.Run(task.lo, task.hi, task.streak);
            totals[w].comparisons += engine.Comparisons();
            totals[w].fallbacks += engine.Fallbacks();
            totals[w].lopsided += engine.Lopsided();
            totals[w].chunked += engine.Chunked();
            totals[w].sharedMerges += engine.SharedMerges();
        });
    detail::LastCallWorkers = pool.Workers();
    for (const Totals& t : totals) {
        detail::ComparisonCount += t.comparisons;
        detail::FallbackRanges += t.fallbacks;
        detail::LopsidedRanges += t.lopsided;
        detail::ChunkedPartitions += t.chunked;
        detail::SharedMergeSorts += t.sharedMerges;
    }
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
