// The output streamed while the table has never spilled (-k): each entered
// batch's new lines, written as the input is read.
#include <cstring>

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

bool Engine::WriteStreamed(const std::vector<Block*>& batch, std::uint64_t added) {
    if (added == 0) {
        return false;
    }
    const auto start = Clock::now();
    const std::string_view end = LineEndBytes(out_.line_end());
    // Each block's new lines are moved to its front, each with the output's
    // line end: the block's bytes are no longer needed once entered, and a
    // line written takes no more room than it took, unless the output's line
    // ends are longer than the block's (CR LF written for an LF input, or a
    // last line without one): then they are put together apart.
    std::vector<StreamedOutput::Piece> pieces(batch.size());
    std::vector<std::uint64_t> written(batch.size());  // lines, by block
    workers_.ForEachIndex(batch.size(), [&](std::size_t k) {
        const CutBlock& c = cuts_[k];
        Block& b = *batch[k];
        StreamedOutput::Piece& piece = pieces[k];
        piece.block = &b;
        char* data = b.storage.get();
        const std::size_t terminator = TerminatorSize(b.terminator);
        const bool inPlace = end.size() <= terminator;
        std::size_t to = 0;
        for (std::size_t i = 0; i < c.lines; ++i) {
            const std::uint32_t j = c.entryOf[i];
            if (c.fresh[j] == 0) {
                continue;
            }
            const CutBlock::Entry& e = c.entries[j];
            ++written[k];
            if (!inPlace) {
                piece.apart.append(data + e.start, e.length);
                piece.apart.append(end);
                continue;
            }
            std::memmove(data + to, data + e.start, e.length);
            to += e.length;
            if (e.start + e.length + terminator <= b.size) {
                std::memcpy(data + to, end.data(), end.size());
                to += end.size();
            } else {
                piece.openEnd = true;  // the input's last line, written with a line end
            }
        }
        piece.moved = to;
    });
    for (const std::uint64_t n : written) {
        f_.unique += n;
    }
    streamed_->Add(std::move(pieces));
    f_.writeSeconds += Seconds(start, Clock::now());
    return true;
}

void Engine::StopStreaming() {
    if (!streaming_) {
        return;
    }
    streaming_ = false;
    streamedEnd_ = inputEnd_;
    streamedBase_.assign(table_.Partitions(), 0);
    std::uint64_t base = 0;
    for (std::size_t p = 0; p < table_.Partitions(); ++p) {
        streamedBase_[p] = base;
        base += table_.DistinctIn(p);
    }
}

}  // namespace brisk::stream::detail
