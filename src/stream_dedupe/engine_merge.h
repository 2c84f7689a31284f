// The k-way merge of spilled runs, for the spill's own merges and -D's.
#pragma once

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

template <class Emit>
void Engine::Merge(const std::vector<SpillRun>& runs, ItemOrder order, bool combine, Emit&& emit,
                   const RecordLayout* layout) {
    const RecordLayout& records = layout != nullptr ? *layout : layout_;
    const ItemLess less(order, records, rank_);
    std::vector<std::unique_ptr<RunReader>> readers;
    readers.reserve(runs.size());
    for (const SpillRun& r : runs) {
        readers.push_back(std::make_unique<RunReader>(file_, r, records, kRunBufferBytes));
    }
    // A heap of the readers by their current records, the least on top.
    struct Head {
        Item item;
        std::size_t reader;
    };
    const auto after = [&](const Head& a, const Head& b) {
        const int c = less.Compare(a.item, b.item);
        return c != 0 ? c > 0 : a.reader > b.reader;
    };
    std::vector<Head> heap;
    const auto headOf = [&](std::size_t k) {
        const Record& r = readers[k]->Current();
        return Head{Item{less.KeyOf(r), r.data()}, k};
    };
    for (std::size_t k = 0; k < readers.size(); ++k) {
        if (!readers[k]->Done()) {
            heap.push_back(headOf(k));
        }
    }
    std::make_heap(heap.begin(), heap.end(), after);
    std::string held;
    std::vector<std::uint64_t> positions;
    std::vector<std::string> spellings;  // with -D, keyed: each position's written form
    const bool spelled = s_.duplicates != nullptr && layout_.written && layout == nullptr;
    std::string heldWritten;
    std::string record;  // the combined record, reused
    const auto advance = [&](std::size_t k) {
        readers[k]->Next();
        if (!readers[k]->Done()) {
            heap.push_back(headOf(k));
            std::push_heap(heap.begin(), heap.end(), after);
        }
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::size_t k = heap.back().reader;
        heap.pop_back();
        const Record top = readers[k]->Current();
        if (!combine) {
            emit(top);
            advance(k);
            continue;
        }
        std::uint64_t count = top.Count();
        std::uint64_t position = top.Position();
        held.assign(top.Line());
        positions.assign(1, position);
        if (spelled) {
            spellings.assign(1, std::string(top.Written()));
        }
        // The written form of the first occurrence (keyed records).
        const auto ownWritten = [](const Record& r) {
            return r.Written().data() != r.Line().data();
        };
        bool own = ownWritten(top);
        heldWritten.assign(own ? top.Written() : std::string_view());
        advance(k);
        while (!heap.empty()) {
            const Record& next = readers[heap.front().reader]->Current();
            if (next.Line() != std::string_view(held)) {
                break;
            }
            count += next.Count();
            if (layout_.written && next.Position() < position) {
                own = ownWritten(next);
                heldWritten.assign(own ? next.Written() : std::string_view());
            }
            position = std::min(position, next.Position());
            positions.push_back(next.Position());
            if (spelled) {
                spellings.emplace_back(next.Written());
            }
            std::pop_heap(heap.begin(), heap.end(), after);
            const std::size_t j = heap.back().reader;
            heap.pop_back();
            advance(j);
        }
        if (s_.duplicates != nullptr && positions.size() > 1 && Kept(held)) {
            // The first occurrences of the line in later stretches between
            // spills: removed occurrences the table could not see.
            for (std::size_t i = 0; i < positions.size(); ++i) {
                if (positions[i] != position) {
                    AddMissedCopy(positions[i], spelled ? std::string_view(spellings[i])
                                                        : std::string_view(held));
                }
            }
        }
        const std::string_view written = own ? std::string_view(heldWritten) : std::string_view();
        record.resize(RecordSize(records, held.size(), written));
        PutRecord(record.data(), records, held, count, position, written);
        emit(Record(record.data(), records));
    }
}

}  // namespace brisk::stream::detail
