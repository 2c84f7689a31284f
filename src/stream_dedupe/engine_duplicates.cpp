// -D: the removed occurrences, written as they are found, or put in order
// at the end once the table has spilled.
#include "stream_dedupe/engine.h"
#include "stream_dedupe/engine_merge.h"

namespace brisk::stream::detail {

void Engine::WriteCopies(const std::vector<Block*>& batch) {
    // Under line rules each occurrence is written as the output would write
    // it: changed (--lower, --upper) but spelled as it was, not its key.
    const bool rules = s_.rules.Rewrites();
    const bool keyed = s_.rules.Keyed();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const CutBlock& c = cuts_[k];
        const char* data = rules ? c.text.data() : batch[k]->data();
        for (std::size_t i = 0; i < c.lines; ++i) {
            if (c.copies[i] == 0) {
                continue;
            }
            const std::string_view line =
                keyed && c.writtenStarts[i] != CutBlock::kSameAsKey
                    ? std::string_view(data + c.writtenStarts[i], c.writtenLengths[i])
                    : std::string_view(data + c.starts[i], c.lengths[i]);
            if (copies_) {
                const std::uint64_t position =
                    batch[k]->base + (rules ? c.offsets[i] : c.starts[i]);
                scratch_.resize(RecordSize(kCopyLayout, line.size(), 1));
                PutRecord(scratch_.data(), kCopyLayout, line, 1, position);
                copies_->Add(scratch_.data(), scratch_.size());
            } else {
                s_.duplicates->WriteLine(line);
                ++f_.duplicates;
            }
        }
    }
}

void Engine::AddMissedCopy(MissedCopies& m, std::uint64_t position, std::string_view line) {
    m.starts.push_back(m.bytes.size());
    m.bytes.resize(m.bytes.size() + RecordSize(kCopyLayout, line.size(), 1));
    PutRecord(m.bytes.data() + m.starts.back(), kCopyLayout, line, 1, position);
    // The workers' pieces share an eighth of the limit.
    if (m.bytes.size() + m.starts.size() * (8 + sizeof(Item)) > limit_ / 8 / workers_.Count()) {
        WriteMissedPiece(m);
    }
}

void Engine::WriteMissedPiece(MissedCopies& m) {
    // On one worker among others: sorted here, not on the pool.
    const ItemLess less(ItemOrder::Positions, kCopyLayout, rank_);
    std::vector<Item> items(m.starts.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Record r(m.bytes.data() + m.starts[i], kCopyLayout);
        items[i] = Item{r.Position(), r.data()};
    }
    std::sort(items.begin(), items.end(), less);
    RunWriter w(file_, runBuffer_);
    for (const Item& it : items) {
        w.Add(Record(it.record, kCopyLayout));
    }
    SpillRun piece = w.Finish();
    m.bytes.clear();
    m.starts.clear();
    const std::lock_guard<std::mutex> lock(missedMutex_);
    missedPieces_.push_back(std::move(piece));
}

void Engine::FinishDuplicates() {
    if (!copies_) {
        return;  // every removed occurrence was written as it was found
    }
    std::vector<SpillRun> runs = std::move(missedPieces_);
    runs.push_back(copies_->Finish());
    copies_.reset();
    Narrow(runs, ItemOrder::Positions, FanIn(), &kCopyLayout);
    Merge(
        runs, ItemOrder::Positions,
        [&](const Record& r) {
            s_.duplicates->WriteLine(r.Line());
            ++f_.duplicates;
        },
        &kCopyLayout);
}

}  // namespace brisk::stream::detail
