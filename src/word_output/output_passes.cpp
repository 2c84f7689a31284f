// The two output passes: WriteSortedUnique over a sorted list, and
// WriteUniqueInOrder over a list and its sorted index, with its marks.
#include "word_output/output_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "word_input/code_page.h"

namespace brisk {

namespace {

// How far ahead of the pass a line is asked for. After a sort the lines of
// neighbouring slots lie anywhere in the text, so each would be a cache miss
// when its turn comes.
constexpr std::int32_t kPrefetchAhead = 16;

// The sorted pass shares out its comparisons in words of this many flags.
constexpr std::int32_t kFlagBits = 64;

void CheckRange(const WordList& words, std::int32_t first, std::int32_t last) {
    if (first < words.Lower() || last > words.Upper()) {
        throw std::out_of_range("output range outside the word list");
    }
}

}  // namespace

std::int32_t WriteSortedUnique(const WordList& words, std::int32_t first, std::int32_t last,
                               LineWriter& out) {
    if (first > last) {
        return 0;
    }
    CheckRange(words, first, last);
    const std::int32_t count = last - first + 1;
    const std::int32_t flagWords = (count + kFlagBits - 1) / kFlagBits;
    if (modStableQuick::PassWorkers(count) > 1) {
        // The comparisons, a cache miss a line, on every worker: bit k says
        // that line first + k is written. Each piece sets whole words of
        // its own. Then the kept lines are written in order.
        std::vector<std::uint64_t> kept(static_cast<std::size_t>(flagWords), 0);
        modStableQuick::ShareOut(flagWords, kFlagBits, [&](std::int32_t from, std::int32_t to) {
            const std::int32_t end = std::min(to * kFlagBits, count);
            for (std::int32_t k = from * kFlagBits; k < end; ++k) {
                const std::int32_t i = first + k;
                if (last - i >= kPrefetchAhead) {
                    __builtin_prefetch(words[i + kPrefetchAhead].data());
                }
                if (k == 0 || !SameCodes(words[i], words[i - 1])) {
                    kept[static_cast<std::size_t>(k / kFlagBits)] |= std::uint64_t{1}
                                                                     << (k % kFlagBits);
                }
            }
        });
        std::int32_t lngUnique = 0;
        for (std::int32_t w = 0; w < flagWords; ++w) {
            for (std::uint64_t bits = kept[static_cast<std::size_t>(w)]; bits != 0;
                 bits &= bits - 1) {
                out.WriteLine(words[first + w * kFlagBits + std::countr_zero(bits)]);
                ++lngUnique;
            }
        }
        return lngUnique;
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
