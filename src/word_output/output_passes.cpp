// The two output passes: WriteSortedUnique over a sorted list, and
// WriteUniqueInOrder over a list and its sorted index, with its marks.
#include "word_output/output_passes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "word_input/code_page.h"

namespace brisk {

namespace {

// How far ahead of the pass a line is asked for. After a sort the lines of
// neighbouring slots lie anywhere in the text, so each would be a cache miss
// when its turn comes.
constexpr std::int32_t kPrefetchAhead = 16;

// A shared pass formats its kept lines on the sort's workers in pieces of
// 1/kPiecesPerChunk of a partition chunk (32768 positions), each into one of
// kSlotsPerWorker buffers of kPieceBytes per worker, and the pieces are
// written in order as they are done, while the workers format the ones after
// them. The writing is the slower part: pieces this large make few hand-overs
// between the writing worker and those waiting for a buffer (each a wake-up),
// and a piece of short lines, all kept, still fills less than half of its
// buffer, whose untouched pages cost nothing; a worker held up by the system
// holds up only the pieces after its own.
constexpr std::int32_t kPiecesPerChunk = 1;
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::int32_t kSlotsPerWorker = 2;

void CheckRange(const WordList& words, std::int32_t first, std::int32_t last) {
    if (first < words.Lower() || last > words.Upper()) {
        throw std::out_of_range("output range outside the word list");
    }
}

// Writes to `out`, in order, the kept lines among positions 0 .. count - 1,
// formatted on the sort's workers; returns how many it wrote. kept(k, line)
// says whether position k is written and sets its line; it must not throw,
// and lineAhead(k) is asked for the line of a position some way ahead of the
// one being formatted (a cache miss each otherwise). A line that does not fit
// what is left of its piece's buffer, and every kept line after it in that
// piece, is written straight from the list after the buffer, so that no line
// of any length makes the buffers grow. Precondition: PassWorkers(count) > 1.
//
// Piece p is formatted into buffer p % slots once piece p - slots is
// written. The worker that finishes a piece then writes every finished piece
// that is next in order, unless another worker is writing; that one looks
// again when it stops, so that no finished piece is left behind. A failed
// write stops the other workers and is thrown here.
template <class Kept, class Ahead>
std::int32_t WriteKeptShared(std::int32_t count, LineWriter& out, const Kept& kept,
                             const Ahead& lineAhead) {
    const std::string_view end = LineEndBytes(out.line_end());
    const std::int32_t pieceLines = std::max(1, modStableQuick::PassChunk() / kPiecesPerChunk);
    const unsigned workers = modStableQuick::PassWorkers(count);
    const auto pieces =
        static_cast<std::int32_t>((std::int64_t{count} + pieceLines - 1) / pieceLines);
    const std::int32_t slots =
        std::min(pieces, kSlotsPerWorker * static_cast<std::int32_t>(workers));
    const auto pieceStart = [&](std::int32_t p) {
        return static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{p} * pieceLines, count));
    };
    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
        std::int32_t lines = 0;
        std::int32_t resume = 0;               // first position not formatted
        std::atomic<std::int32_t> done{-1};    // the piece formatted in it
        std::atomic<std::int32_t> freeFor{0};  // the piece that may take it
    };
    // The buffers are taken here, where a failure to get them may throw;
    // pages that no piece writes are never touched.
    std::vector<Slot> slot(static_cast<std::size_t>(slots));
    for (std::int32_t i = 0; i < slots; ++i) {
        slot[static_cast<std::size_t>(i)].bytes =
            std::make_unique_for_overwrite<char[]>(kPieceBytes);
        slot[static_cast<std::size_t>(i)].freeFor.store(i);
    }
    // Each buffer is waited for on its own, so that writing a piece wakes
    // only the worker waiting for that piece's buffer.
    std::atomic<std::int32_t> nextToWrite{0};  // pieces written
    std::atomic<bool> writing{false};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // set by the writing worker
    std::int32_t written = 0;    // kept lines written; the writing worker's

    const auto writeFinished = [&] {
        const auto nextIsDone = [&] {
            const std::int32_t next = nextToWrite.load();
            return next < pieces &&
                   slot[static_cast<std::size_t>(next % slots)].done.load() == next;
        };
        while (!failed.load() && nextIsDone()) {
            if (writing.exchange(true)) {
                return;  // the writing worker looks again when it stops
            }
            try {
                while (nextIsDone()) {
                    const std::int32_t next = nextToWrite.load();
                    const Slot& s = slot[static_cast<std::size_t>(next % slots)];
                    out.WriteBytes({s.bytes.get(), s.used});
                    written += s.lines;
                    const std::int32_t stop = pieceStart(next + 1);
                    for (std::int32_t k = s.resume; k < stop; ++k) {
                        std::string_view line;
                        if (kept(k, line)) {
                            out.WriteLine(line);
                            ++written;
                        }
                    }
                    nextToWrite.store(next + 1);
                    Slot& freed = slot[static_cast<std::size_t>(next % slots)];
                    freed.freeFor.store(next + slots);
                    freed.freeFor.notify_all();
                }
            } catch (...) {
                failure = std::current_exception();
                failed.store(true);
                // No worker waits for a buffer any longer.
                for (Slot& freed : slot) {
                    freed.freeFor.store(std::numeric_limits<std::int32_t>::max());
                    freed.freeFor.notify_all();
                }
            }
            writing.store(false);
        }
    };

    modStableQuick::SharePieces(pieces, workers, [&](std::int32_t p) {
        // The buffer is free once the piece before in it is written.
        Slot& s = slot[static_cast<std::size_t>(p % slots)];
        for (std::int32_t f = s.freeFor.load(); f < p; f = s.freeFor.load()) {
            s.freeFor.wait(f);
        }
        if (failed.load()) {
            return;
        }
        const std::int32_t stop = pieceStart(p + 1);
        char* const bytes = s.bytes.get();
        std::size_t used = 0;
        std::int32_t lines = 0;
        std::int32_t k = pieceStart(p);
        for (; k < stop; ++k) {
            if (count - k > kPrefetchAhead) {
                lineAhead(k + kPrefetchAhead);
            }
            std::string_view line;
            if (!kept(k, line)) {
                continue;
            }
            if (kPieceBytes - used < line.size() + end.size()) {
                break;
            }
            if (!line.empty()) {
                std::memcpy(bytes + used, line.data(), line.size());
            }
            std::memcpy(bytes + used + line.size(), end.data(), end.size());
            used += line.size() + end.size();
            ++lines;
        }
        s.used = used;
        s.lines = lines;
        s.resume = k;
        s.done.store(p);
        writeFinished();
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    return written;
}

}  // namespace

std::int32_t WriteSortedUnique(const WordList& words, std::int32_t first, std::int32_t last,
                               LineWriter& out) {
    if (first > last) {
        return 0;
    }
    CheckRange(words, first, last);
    const std::int32_t count = last - first + 1;
    if (modStableQuick::PassWorkers(count) > 1) {
        // The comparisons and the copies, a cache miss a line, on every
        // worker: line first + k is written when it differs from the one
        // before it.
        return WriteKeptShared(
            count, out,
            [&](std::int32_t k, std::string_view& line) {
                line = words[first + k];
                return k == 0 || !SameCodes(line, words[first + k - 1]);
            },
            [&](std::int32_t k) { __builtin_prefetch(words[first + k].data()); });
    }
    // The first line of the sorted range is always written; after it, each
    // line that differs from its predecessor.
    out.WriteLine(words[first]);
    std::int32_t lngUnique = 1;
    for (std::int32_t i = first + 1; i <= last; ++i) {
        if (last - i >= kPrefetchAhead) {
            __builtin_prefetch(words[i + kPrefetchAhead].data());
        }
        const std::string_view line = words[i];
        if (!SameCodes(line, words[i - 1])) {
            out.WriteLine(line);
            ++lngUnique;
        }
    }
    return lngUnique;
}

std::int32_t WriteSortedUnique(const WordList& words, std::int32_t first, std::int32_t last,
                               const std::string& outputPath, LineEnd lineEnd,
                               std::int32_t* written) {
    LineWriter out(outputPath, lineEnd);
    const std::int32_t lngUnique = WriteSortedUnique(words, first, last, out);
    if (written != nullptr) {
        *written = lngUnique;
    }
    out.Commit();
    return lngUnique;
}

namespace {

// Marks the kept lines: entry p of the result holds p when the line at p is
// the first of its group of equal lines in sorted order, -1 when it is a
// later one. Sets lngUnique to the number of kept lines.
IndexArray MarkFirstOfEachGroup(const WordList& words, const IndexArray& order, std::int32_t first,
                                std::int32_t last, std::int32_t& lngUnique) {
    CheckRange(words, first, last);
    if (!order.HoldsArray() || first < order.Lower() || last > order.Upper()) {
        throw std::out_of_range("index array does not cover the output range");
    }
    const auto position = [&](std::int32_t i) {
        const std::int32_t v = order[i];
        if (v < first || v > last) {
            throw std::out_of_range("index array entry outside the output range");
        }
        return v;
    };

    IndexArray lngMark;
    lngMark.Create(first, last);
    const std::int32_t count = last - first + 1;
    if (modStableQuick::PassWorkers(count) > 1) {
        // Shared out: each entry i of the order is compared with entry i - 1
        // and marks its own position. An entry outside the range is found
        // by the piece that reads it, before the line it names is read.
        std::atomic<bool> outside{false};
        std::atomic<std::int32_t> kept{0};
        modStableQuick::ShareOut(count, 1, [&](std::int32_t from, std::int32_t to) {
            const auto valid = [&](std::int32_t p) { return p >= first && p <= last; };
            std::int32_t mine = 0;
            for (std::int32_t i = first + from; i < first + to; ++i) {
                if (last - i >= kPrefetchAhead) {
                    const std::int32_t ahead = order[i + kPrefetchAhead];
                    if (valid(ahead)) {
                        __builtin_prefetch(words[ahead].data());
                    }
                }
                const std::int32_t v = order[i];
                const std::int32_t u = i == first ? v : order[i - 1];
                if (!valid(v) || !valid(u)) {
                    outside.store(true, std::memory_order_relaxed);
                    return;
                }
                if (i == first || !SameCodes(words[v], words[u])) {
                    lngMark[v] = v;
                    ++mine;
                } else {
                    lngMark[v] = -1;
                }
            }
            kept.fetch_add(mine, std::memory_order_relaxed);
        });
        if (outside.load()) {
            throw std::out_of_range("index array entry outside the output range");
        }
        lngUnique = kept.load();
        return lngMark;
    }
    std::int32_t v = position(first);
    lngMark[v] = v;
    lngUnique = 1;
    for (std::int32_t i = first + 1; i <= last; ++i) {
        if (last - i >= kPrefetchAhead) {
            const std::int32_t ahead = order[i + kPrefetchAhead];
            if (ahead >= first && ahead <= last) {
                __builtin_prefetch(words[ahead].data());
            }
        }
        v = position(i);
        const std::int32_t u = order[i - 1];
        if (!SameCodes(words[v], words[u])) {
            lngMark[v] = v;
            ++lngUnique;
        } else {
            lngMark[v] = -1;
        }
    }
    return lngMark;
}

// Writes, in input order, every line whose mark is not -1.
void WriteMarked(const WordList& words, const IndexArray& lngMark, std::int32_t first,
                 std::int32_t last, LineWriter& out) {
    const std::int32_t count = last - first + 1;
    if (modStableQuick::PassWorkers(count) > 1) {
        // The lines are read in the order of the text here: the workers
        // save the copies, not cache misses.
        WriteKeptShared(
            count, out,
            [&](std::int32_t k, std::string_view& line) {
                const std::int32_t mark = lngMark[first + k];
                if (mark <= -1) {
                    return false;
                }
                line = words[mark];
                return true;
            },
            [](std::int32_t) {});
        return;
    }
    for (std::int32_t j = first; j <= last; ++j) {
        if (lngMark[j] > -1) {
            out.WriteLine(words[lngMark[j]]);
        }
    }
}

}  // namespace

std::int32_t WriteUniqueInOrder(const WordList& words, const IndexArray& order, std::int32_t first,
                                std::int32_t last, LineWriter& out) {
    if (first > last) {
        return 0;
    }
    std::int32_t lngUnique = 0;
    const IndexArray lngMark = MarkFirstOfEachGroup(words, order, first, last, lngUnique);
    WriteMarked(words, lngMark, first, last, out);
    return lngUnique;
}

std::int32_t WriteUniqueInOrder(const WordList& words, const IndexArray& order, std::int32_t first,
                                std::int32_t last, const std::string& outputPath, LineEnd lineEnd,
                                std::int32_t* written) {
    std::int32_t lngUnique = 0;
    IndexArray lngMark;
    if (first <= last) {
        lngMark = MarkFirstOfEachGroup(words, order, first, last, lngUnique);
    }
    // The output is opened only once the marking is done.
    LineWriter out(outputPath, lineEnd);
    if (first <= last) {
        WriteMarked(words, lngMark, first, last, out);
    }
    if (written != nullptr) {
        *written = lngUnique;
    }
    out.Commit();
    return lngUnique;
}

}  // namespace brisk
