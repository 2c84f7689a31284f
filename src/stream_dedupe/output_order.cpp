#include "stream_dedupe/output_order.h"

#include <utility>

namespace brisk::stream {

namespace {

// Below this many items a slice is not worth a thread.
constexpr std::size_t kSmallestSlice = std::size_t{1} << 14;

}  // namespace

void SortItems(WorkerPool& workers, Item* items, std::size_t n, Item* scratch,
               const ItemLess& less) {
    std::size_t slices = 1;
    while (slices < workers.Count() && n / (slices * 2) >= kSmallestSlice) {
        slices *= 2;
    }
    std::vector<std::size_t> bounds(slices + 1);
    for (std::size_t i = 0; i <= slices; ++i) {
        bounds[i] = n * i / slices;
    }
    workers.ForEachIndex(
        slices, [&](std::size_t s) { std::sort(items + bounds[s], items + bounds[s + 1], less); });
    Item* from = items;
    Item* to = scratch;
    for (std::size_t width = 1; width < slices; width *= 2) {
        const std::size_t pairs = (slices + 2 * width - 1) / (2 * width);
        workers.ForEachIndex(pairs, [&](std::size_t k) {
            const std::size_t lo = bounds[2 * width * k];
            const std::size_t mid = bounds[std::min(slices, 2 * width * k + width)];
            const std::size_t hi = bounds[std::min(slices, 2 * width * (k + 1))];
            std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
        });
        std::swap(from, to);
    }
    if (from != items) {
        std::copy(from, from + n, items);
    }
}

void SortItemsByBuckets(WorkerPool& workers, Item* items, std::size_t n, Item* scratch,
                        const ItemLess& less, unsigned shift) {
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    if (n < kBuckets) {
        // Fewer items than buckets: the buckets would cost more than they save.
        std::copy(items, items + n, scratch);
        std::sort(scratch, scratch + n, less);
        return;
    }
    const std::size_t slices =
        std::max<std::size_t>(1, std::min<std::size_t>(workers.Count(), n / kSmallestSlice));
    std::vector<std::size_t> bounds(slices + 1);
    for (std::size_t i = 0; i <= slices; ++i) {
        bounds[i] = n * i / slices;
    }
    const auto bucketOf = [shift](const Item& it) {
        return static_cast<std::size_t>(it.key >> shift) & (kBuckets - 1);
    };
    // Each slice counts its items per bucket, then moves them to its own
    // place in each bucket: the buckets keep the items' order.
    std::vector<std::vector<std::size_t>> places(slices, std::vector<std::size_t>(kBuckets, 0));
    workers.ForEachIndex(slices, [&](std::size_t s) {
        for (std::size_t i = bounds[s]; i < bounds[s + 1]; ++i) {
            ++places[s][bucketOf(items[i])];
        }
    });
    std::vector<std::size_t> starts(kBuckets + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        starts[b] = at;
        for (std::size_t s = 0; s < slices; ++s) {
            const std::size_t count = places[s][b];
            places[s][b] = at;
            at += count;
        }
    }
    starts[kBuckets] = at;
    workers.ForEachIndex(slices, [&](std::size_t s) {
        std::vector<std::size_t>& place = places[s];
        for (std::size_t i = bounds[s]; i < bounds[s + 1]; ++i) {
            scratch[place[bucketOf(items[i])]++] = items[i];
        }
    });
    workers.ForEachIndex(
        kBuckets,
        [&](std::size_t b) {
            if (starts[b + 1] - starts[b] > 1) {
                std::sort(scratch + starts[b], scratch + starts[b + 1], less);
            }
        },
        64);
}

}  // namespace brisk::stream
