// The lists of --exclude and --intersect, read into a table of their own.
#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

void Engine::ReadLists() {
    lists_.emplace(table_.PartitionBits(), kMarksLayout, s_.hash);
    BlockReader::Settings settings = settings_;
    settings.eol = s_.listEol;
    const std::size_t lists = s_.intersectLists + s_.excludeLists;
    for (std::size_t k = 0; k < lists; ++k) {
        BlockReader reader(
            1, [&](std::size_t) { return s_.openList(k); }, settings);
        reader_ = &reader;
        std::vector<Block*> batch;
        // List k of the intersect lists moves a line from k lists to k + 1;
        // the first enters its lines. An exclude list marks its lines, and
        // enters them when there is no intersect list (which would keep
        // only lines it holds).
        const bool intersect = k < s_.intersectLists;
        const std::uint64_t before = intersect ? k : 0;
        while (reader.NextBatch(batch, batchMost_)) {
            workers_.ForEachIndex(batch.size(),
                                  [&](std::size_t b) { Cut(*batch[b], cuts_[b], false); });
            workers_.ForEachIndex(table_.Partitions(), [&](std::size_t p) {
                for (std::size_t b = 0; b < batch.size(); ++b) {
                    const CutBlock& c = cuts_[b];
                    for (std::uint32_t j = c.bounds[p]; j < c.bounds[p + 1]; ++j) {
                        const CutBlock::Entry& e = c.entries[j];
                        const std::string_view line(
                            (s_.rules.Rewrites() ? c.text.data() : batch[b]->data()) + e.start,
                            e.length);
                        const std::uint64_t h = e.Hash();
                        bool added = false;
                        if (intersect && k > 0) {
                            char* at = const_cast<char*>(lists_->Find(p, h, line));
                            if (at != nullptr && LineTable::CountAt(at) == before) {
                                LineTable::SetCount(at, before + 1);
                            }
                        } else if (intersect) {
                            lists_->FindOrAdd(p, h, line, 1, added);
                        } else if (s_.intersectLists > 0) {
                            char* at = const_cast<char*>(lists_->Find(p, h, line));
                            if (at != nullptr) {
                                LineTable::SetCount(at, LineTable::CountAt(at) | kExcluded);
                            }
                        } else {
                            char* at = lists_->FindOrAdd(p, h, line, kExcluded, added);
                            LineTable::SetCount(at, LineTable::CountAt(at) | kExcluded);
                        }
                    }
                }
            });
            for (Block* b : batch) {
                reader.Recycle(b);
            }
            batch.clear();
            if (lists_->HeldBytes() > limit_ / 2) {
                throw ListsTooLargeError(limit_);
            }
        }
        reader_ = nullptr;
    }
}

}  // namespace brisk::stream::detail
