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

}  // namespace brisk::stream
