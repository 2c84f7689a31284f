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
                scratch_.resize(RecordSize(kCopyLayout, line.size()));
                PutRecord(scratch_.data(), kCopyLayout, line, 1,
                          batch[k]->base + (rules ? c.offsets[i] : c.starts[i]));
                copies_->Add(scratch_.data(), scratch_.size());
            } else {
                s_.duplicates->WriteLine(line);
                ++f_.duplicates;
            }
        }
    }
}

void Engine::AddMissedCopy(std::uint64_t position, std::string_view line) {
    missedStarts_.push_back(missedBytes_.size());
    missedBytes_.resize(missedBytes_.size() + RecordSize(kCopyLayout, line.size()));
    PutRecord(missedBytes_.data() + missedStarts_.back(), kCopyLayout, line, 1, position);
    if (missedBytes_.size() + missedStarts_.size() * (8 + kMergeSortBytesPerLine) > limit_ / 8) {
        WriteMissedPiece();
    }
}

void Engine::WriteMissedPiece() {
    const ItemLess less(ItemOrder::Positions, kCopyLayout, rank_);
    std::vector<Item> items(missedStarts_.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Record r(missedBytes_.data() + missedStarts_[i], kCopyLayout);
        items[i] = Item{r.Position(), r.data()};
    }
    std::vector<Item> scratch(items.size());
    SortItems(workers_, items.data(), items.size(), scratch.data(), less);
    RunWriter w(file_, kRunBufferBytes);
    for (const Item& it : items) {
        w.Add(Record(it.record, kCopyLayout));
    }
    missedPieces_.push_back(w.Finish());
    missedBytes_.clear();
    missedStarts_.clear();
}

void Engine::FinishDuplicates() {
    if (!copies_) {
        return;  // every removed occurrence was written as it was found
    }
    if (!missedStarts_.empty()) {
        WriteMissedPiece();
    }
    std::vector<SpillRun> runs = std::move(missedPieces_);
    missedBytes_ = {};
    missedStarts_ = {};
    runs.push_back(copies_->Finish());
    copies_.reset();
    Narrow(runs, ItemOrder::Positions, false, &kCopyLayout);
    Merge(
        runs, ItemOrder::Positions, false,
        [&](const Record& r) {
            s_.duplicates->WriteLine(r.Line());
            ++f_.duplicates;
        },
        &kCopyLayout);
}

}  // namespace brisk::stream::detail
