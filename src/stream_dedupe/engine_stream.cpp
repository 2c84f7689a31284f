// The output streamed while the table has never spilled (-k): each entered
// batch's new lines, written as the input is read.
#include <cstdint>
#include <cstring>

#include "stream_dedupe/engine.h"

namespace brisk::stream::detail {

namespace {

// Copies n bytes, sizeof(T) <= n <= 2 * sizeof(T), from src to dst as its
// first and its last sizeof(T) bytes, both loaded before either is stored.
template <class T>
inline void MoveEnds(char* dst, const char* src, std::size_t n) noexcept {
    T head;
    T tail;
    std::memcpy(&head, src, sizeof(T));
    std::memcpy(&tail, src + n - sizeof(T), sizeof(T));
    std::memcpy(dst, &head, sizeof(T));
    std::memcpy(dst + n - sizeof(T), &tail, sizeof(T));
}

// Copies n bytes from src to dst, as memmove does when dst <= src or the
// two do not overlap: every byte is loaded before any is stored. Inline for
// the short lines of word lists, where a library call a line cost more than
// the copy.
inline void MoveDown(char* dst, const char* src, std::size_t n) noexcept {
    constexpr std::size_t kInline = 16;
    if (n > kInline) {
        std::memmove(dst, src, n);
    } else if (n >= sizeof(std::uint64_t)) {
        MoveEnds<std::uint64_t>(dst, src, n);
    } else if (n >= sizeof(std::uint32_t)) {
        MoveEnds<std::uint32_t>(dst, src, n);
    } else if (n > 0) {
        const char first = src[0];
        const char middle = src[n / 2];
        const char last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

}  // namespace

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
        CutBlock& c = cuts_[k];
        Block& b = *batch[k];
        StreamedOutput::Piece& piece = pieces[k];
        piece.block = &b;
        char* data = b.storage.get();
        const std::size_t terminator = TerminatorSize(b.terminator);
        const bool inPlace = end.size() <= terminator;
        // The new lines, in line order, gathered first without a branch on
        // each line (a third of a word list's lines are new, and a branch on
        // each missed every third line), into the hashes' vector, which the
        // cut is done with.
        std::uint32_t* fresh = c.tops.data();
        std::size_t n = 0;
        for (std::size_t i = 0; i < c.lines; ++i) {
            fresh[n] = static_cast<std::uint32_t>(i);
            n += c.fresh[c.entryOf[i]];
        }
        written[k] = n;
        std::size_t to = 0;
        for (std::size_t f = 0; f < n; ++f) {
            const std::uint32_t at = c.starts[fresh[f]];
            const std::uint32_t length = c.lengths[fresh[f]];
            if (!inPlace) {
                piece.apart.append(data + at, length);
                piece.apart.append(end);
                continue;
            }
            MoveDown(data + to, data + at, length);
            to += length;
            if (at + length + terminator <= b.size) {
                MoveDown(data + to, end.data(), end.size());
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
