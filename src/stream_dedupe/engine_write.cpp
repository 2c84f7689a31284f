// The table in the output's order, and its lines written.
#include <malloc.h>

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

std::vector<Item> Engine::SortedItems(ItemOrder order) {
    const ItemLess less(order, layout_, rank_);
    const std::size_t parts = table_.Partitions();
    const auto n = static_cast<std::size_t>(table_.Distinct());
    std::vector<Item> items(n);
    if (order == ItemOrder::Counts) {
        // Counts bunch in a few keys: a merge sort, with its scratch.
        std::vector<std::size_t> first(parts + 1, 0);
        for (std::size_t p = 0; p < parts; ++p) {
            first[p + 1] = first[p] + table_.DistinctIn(p);
        }
        workers_.ForEachIndex(parts, [&](std::size_t p) {
            std::size_t k = first[p];
            table_.ForEachRecord(p, [&](const Record& r) {
                items[k++] = Item{less.KeyOf(r), r.data()};
            });
        });
        std::vector<Item> scratch(n);
        SortItems(workers_, items.data(), n, scratch.data(), less);
        return items;
    }
    // Prefixes spread over all 64 bits; positions up to the end of the input.
    const unsigned keyBits =
        order == ItemOrder::Lines ? 64U : static_cast<unsigned>(std::bit_width(inputEnd_));
    SortRecords(
        workers_, parts, [&](std::size_t p, const auto& f) { table_.ForEachRecord(p, f); },
        items.data(), n, less, keyBits);
    return items;
}

bool Engine::FormatRecord(const Record& r, std::string& out) const {
    if ((lists_ && !Kept(r.Line())) ||
        (s_.rules.keep == LineRules::Keep::Repeated && r.Count() < 2) ||
        (s_.rules.keep == LineRules::Keep::Unique && r.Count() != 1)) {
        return false;
    }
    if (s_.countPrefix) {
        // As uniq -c: the count right-aligned in 7 columns, a space, the line.
        constexpr std::size_t kWidth = 7;
        char digits[24];
        const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, r.Count());
        const auto width = static_cast<std::size_t>(stop - digits);
        if (width < kWidth) {
            out.append(kWidth - width, ' ');
        }
        out.append(digits, width);
        out.push_back(' ');
    }
    out.append(r.Written());
    out.append(LineEndBytes(out_.line_end()));
    return true;
}

void Engine::WriteRecord(const Record& r) {
    ++f_.distinct;
    scratch_.clear();
    if (FormatRecord(r, scratch_)) {
        ++f_.unique;
        out_.WriteBytes(scratch_);
    }
}

void Engine::WriteInMemory() {
    const auto sortStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("sorting", std::memory_order_relaxed);
    }
    // The slots have done their work: their room goes to the sort.
    table_.DropSlots();
#if defined(__GLIBC__)
    // Their smaller arrays, and those freed as the table grew, are in the
    // heap's free lists: they leave the process only when trimmed.
    ::malloc_trim(0);
#endif
    const std::vector<Item> items = SortedItems(OutputItemOrder());
    f_.orderSeconds += Seconds(sortStart, Clock::now());
    WriteItems(items);
}

void Engine::WriteItems(const std::vector<Item>& items) {
    const auto writeStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("writing", std::memory_order_relaxed);
    }
    // Rounds of one chunk of lines per worker, formatted side by side (the
    // records lie anywhere in the arenas: the misses overlap), then written
    // in order.
    const std::size_t n = items.size();
    const std::size_t workers = workers_.Count();
    std::vector<std::string> buffers(workers);
    std::vector<std::uint64_t> written(workers);
    for (std::size_t from = 0; from < n; from += workers * kFormatChunk) {
        const std::size_t chunks = std::min(workers, (n - from + kFormatChunk - 1) / kFormatChunk);
        workers_.ForEachIndex(chunks, [&](std::size_t c) {
            std::string& buffer = buffers[c];
            buffer.clear();
            written[c] = 0;
            const std::size_t begin = from + c * kFormatChunk;
            const std::size_t end = std::min(n, begin + kFormatChunk);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kPrefetchAhead < end) {
                    __builtin_prefetch(items[i + kPrefetchAhead].record);
                }
                written[c] += FormatRecord(Record(items[i].record, layout_), buffer) ? 1 : 0;
            }
        });
        for (std::size_t c = 0; c < chunks; ++c) {
            out_.WriteBytes(buffers[c]);
            f_.unique += written[c];
        }
    }
    f_.distinct += n;
    f_.writeSeconds += Seconds(writeStart, Clock::now());
}

}  // namespace brisk::stream::detail
