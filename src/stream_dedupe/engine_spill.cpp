// The table spilled to sorted runs, and the runs merged into the output.
#include "stream_dedupe/engine.h"
#include "stream_dedupe/engine_merge.h"

namespace brisk::stream::detail {

void Engine::Spill() {
    if (s_.duplicates != nullptr && !copies_) {
        // From here on a copy of a spilled line enters the table as new, and
        // is found a copy only when the runs are combined: the removed
        // occurrences are put in order at the end.
        copies_.emplace(file_, kRunBufferBytes);
    }
    if (progress_ != nullptr) {
        progress_->phase.store("spilling", std::memory_order_relaxed);
    }
    {
        const std::vector<Item> items = SortedItems(ItemOrder::Lines);
        RunWriter w(file_, kRunBufferBytes);
        for (const Item& it : items) {
            w.Add(Record(it.record, layout_));
        }
        const SpillRun run = w.Finish();
        if (run.records > 0) {
            runs_.push_back(run);
        }
    }
    for (std::size_t p = 0; p < table_.Partitions(); ++p) {
        table_.Clear(p);
    }
    if (progress_ != nullptr) {
        progress_->phase.store("reading", std::memory_order_relaxed);
    }
}

void Engine::Narrow(std::vector<SpillRun>& runs, ItemOrder order, bool combine,
                    const RecordLayout* layout) {
    const std::size_t fanIn = FanIn();
    while (runs.size() > fanIn) {
        const std::vector<SpillRun> group(runs.begin(), runs.begin() + static_cast<long>(fanIn));
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(fanIn));
        RunWriter w(file_, kRunBufferBytes);
        Merge(
            group, order, combine, [&](const Record& r) { w.Add(r); }, layout);
        runs.push_back(w.Finish());
    }
}

void Engine::WriteFromRuns() {
    const auto mergeStart = Clock::now();
    if (progress_ != nullptr) {
        progress_->phase.store("merging", std::memory_order_relaxed);
    }
    std::vector<SpillRun> runs = runs_;
    Narrow(runs, ItemOrder::Lines, true);
    if (s_.order == OutputOrder::Codes) {
        Merge(runs, ItemOrder::Lines, true, [&](const Record& r) { WriteRecord(r); });
        f_.writeSeconds += Seconds(mergeStart, Clock::now());
        return;
    }
    // In input order or by count: the combined lines are sorted again, in
    // pieces of what the limit holds, and the pieces merged.
    const ItemOrder order =
        s_.order == OutputOrder::Input ? ItemOrder::Positions : ItemOrder::Counts;
    const ItemLess less(order, layout_, rank_);
    const std::uint64_t budget = limit_ / 4;
    std::vector<char> bytes;
    std::vector<std::size_t> starts;
    std::vector<SpillRun> pieces;
    const auto sortPiece = [&]() {
        std::vector<Item> items(starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const Record r(bytes.data() + starts[i], layout_);
            items[i] = Item{less.KeyOf(r), r.data()};
        }
        std::vector<Item> scratch(items.size());
        SortItems(workers_, items.data(), items.size(), scratch.data(), less);
        return items;
    };
    const auto writePiece = [&]() {
        const std::vector<Item> items = sortPiece();
        RunWriter w(file_, kRunBufferBytes);
        for (const Item& it : items) {
            w.Add(Record(it.record, layout_));
        }
        pieces.push_back(w.Finish());
        bytes.clear();
        starts.clear();
    };
    Merge(runs, ItemOrder::Lines, true, [&](const Record& r) {
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), r.data(), r.data() + r.Size());
        if (bytes.size() + starts.size() * (8 + kMergeSortBytesPerLine) > budget) {
            writePiece();
        }
    });
    const auto sortStart = Clock::now();
    if (pieces.empty()) {
        const std::vector<Item> items = sortPiece();
        f_.orderSeconds += Seconds(sortStart, Clock::now());
        for (const Item& it : items) {
            WriteRecord(Record(it.record, layout_));
        }
    } else {
        if (!starts.empty()) {
            writePiece();
        }
        bytes = {};
        starts = {};
        Narrow(pieces, order, false);
        Merge(pieces, order, false, [&](const Record& r) { WriteRecord(r); });
    }
    f_.writeSeconds += Seconds(mergeStart, Clock::now());
}

}  // namespace brisk::stream::detail
