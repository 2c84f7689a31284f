// The k-way merge of sorted runs, for narrowing runs down to a fan-in and
// for -D's removed occurrences.
#pragma once

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

// A heap of run readers by their current records, the least on top; equal
// records (none, after the combine) come from the lower reader first.
class ReaderHeap {
  public:
    explicit ReaderHeap(const ItemLess& less) : less_(less) {}

    void Push(RunReader& r, std::size_t k) {
        if (!r.Done()) {
            heap_.push_back(HeadOf(r, k));
            std::push_heap(heap_.begin(), heap_.end(), After{&less_});
        }
    }
    bool Empty() const noexcept { return heap_.empty(); }
    // The reader of the least record, taken off the heap.
    std::size_t Pop() {
        std::pop_heap(heap_.begin(), heap_.end(), After{&less_});
        const std::size_t k = heap_.back().reader;
        heap_.pop_back();
        return k;
    }
    const Item& Top() const noexcept { return heap_.front().item; }

  private:
    struct Head {
        Item item;
        std::size_t reader;
    };
    struct After {
        const ItemLess* less;
        bool operator()(const Head& a, const Head& b) const noexcept {
            const int c = less->Compare(a.item, b.item);
            return c != 0 ? c > 0 : a.reader > b.reader;
        }
    };
    Head HeadOf(const RunReader& r, std::size_t k) const noexcept {
        const Record& c = r.Current();
        return Head{Item{less_.KeyOf(c), c.data()}, k};
    }
    const ItemLess& less_;
    std::vector<Head> heap_;
};

template <class Emit>
void Engine::Merge(const std::vector<SpillRun>& runs, ItemOrder order, Emit&& emit,
                   const RecordLayout* layout) {
    const RecordLayout& records = layout != nullptr ? *layout : layout_;
    const ItemLess less(order, records, rank_);
    std::vector<std::unique_ptr<RunReader>> readers;
    readers.reserve(runs.size());
    for (const SpillRun& r : runs) {
        readers.push_back(std::make_unique<RunReader>(file_, r, records, runBuffer_));
    }
    ReaderHeap heap(less);
    for (std::size_t k = 0; k < readers.size(); ++k) {
        heap.Push(*readers[k], k);
    }
    while (!heap.Empty()) {
        const std::size_t k = heap.Pop();
        emit(readers[k]->Current());
        readers[k]->Next();
        heap.Push(*readers[k], k);
    }
}

}  // namespace brisk::stream::detail
