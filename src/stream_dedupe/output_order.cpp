#include "stream_dedupe/output_order.h"

#include <array>
#include <bit>
#include <utility>
#include <vector>

namespace brisk::stream {

namespace {

// Below this many items a range is finished by insertion: a radix pass
// costs two reads of every item and a table of 256 counts.
constexpr std::size_t kInsertionMost = 24;
// Ranges of at most this many items take their radix pass through a scratch
// of the thread's own (64 KiB); larger ones are permuted in place.
constexpr std::size_t kScratchItems = 4096;
// The radix digit: a byte of the key.
constexpr unsigned kDigitBits = 8;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
// Lines whose keys tie are given the ranks of their next 8 bytes as keys,
// up to this many bytes into the lines; longer ties go to the comparator.
constexpr std::size_t kDeepestOffset = 64;
constexpr std::size_t kKeyBytes = 8;
// Records asked for ahead of their key's use.
constexpr std::size_t kRecordsAhead = 8;

template <class Less>
void InsertionSort(Item* items, std::size_t n, const Less& less) {
    for (std::size_t i = 1; i < n; ++i) {
        const Item x = items[i];
        std::size_t j = i;
        for (; j > 0 && less(x, items[j - 1]); --j) {
            items[j] = items[j - 1];
        }
        items[j] = x;
    }
}

void SortRange(Item* items, std::size_t n, const ItemLess& less, std::size_t offset);

// Items whose keys are all the same, by line: given the ranks of their
// lines' next bytes as keys (each record read once, rather than twice per
// comparison), sorted by those, then given back their key.
void SortDeeper(Item* items, std::size_t n, const ItemLess& less, std::size_t offset) {
    const std::uint64_t key = items[0].key;
    const std::size_t next = offset + kKeyBytes;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kRecordsAhead < n) {
            __builtin_prefetch(items[i + kRecordsAhead].record);
        }
        items[i].key = less.KeyAt(items[i].record, next);
    }
    SortRange(items, n, less, next);
    for (std::size_t i = 0; i < n; ++i) {
        items[i].key = key;
    }
}

bool GoesDeeper(const ItemLess& less, std::size_t offset) {
    return less.Deepens() && offset + kKeyBytes < kDeepestOffset;
}

// A few items: in key order first, then each run of equal keys in the
// comparator's order, its records asked for together so that their misses
// overlap.
void SortFew(Item* items, std::size_t n, const ItemLess& less, std::size_t offset) {
    InsertionSort(items, n, [](const Item& a, const Item& b) { return a.key < b.key; });
    bool ties = false;
    for (std::size_t i = 1; i < n; ++i) {
        if (items[i].key == items[i - 1].key) {
            __builtin_prefetch(items[i - 1].record);
            __builtin_prefetch(items[i].record);
            ties = true;
        }
    }
    if (!ties) {
        return;
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && items[j].key == items[i].key) {
            ++j;
        }
        if (j - i > 2 && GoesDeeper(less, offset)) {
            SortDeeper(items + i, j - i, less, offset);
        } else if (j - i > 1) {
            InsertionSort(items + i, j - i, less);
        }
        i = j;
    }
}

// SortBucket's work on items whose lines rank the same before byte
// `offset` (by line; 0 for every order).
void SortRange(Item* items, std::size_t n, const ItemLess& less, std::size_t offset) {
    if (n <= kInsertionMost) {
        SortFew(items, n, less, offset);
        return;
    }
    std::uint64_t differ = 0;
    const std::uint64_t first = items[0].key;
    for (std::size_t i = 1; i < n; ++i) {
        differ |= items[i].key ^ first;
    }
    if (differ == 0) {
        if (GoesDeeper(less, offset)) {
            SortDeeper(items, n, less, offset);
        } else {
            std::sort(items, items + n, less);
        }
        return;
    }
    // The digit: the byte that ends at the highest bit where keys differ
    // (the bits above it are the same in every key).
    const auto top = static_cast<unsigned>(std::bit_width(differ));
    const unsigned shift = top > kDigitBits ? top - kDigitBits : 0;
    const auto digit = [shift](const Item& x) {
        return static_cast<std::size_t>(x.key >> shift) & (kDigits - 1);
    };
    std::array<std::size_t, kDigits + 1> bounds{};
    for (std::size_t i = 0; i < n; ++i) {
        ++bounds[digit(items[i]) + 1];
    }
    for (std::size_t d = 0; d < kDigits; ++d) {
        bounds[d + 1] += bounds[d];
    }
    std::array<std::size_t, kDigits> place;
    std::copy(bounds.begin(), bounds.end() - 1, place.begin());
    if (n <= kScratchItems) {
        // A range that fits the thread's scratch (in a core's cache): each
        // item copied to its digit's place there and the range copied back,
        // every move independent of the one before.
        thread_local std::vector<Item> scratch;
        scratch.resize(kScratchItems);
        for (std::size_t i = 0; i < n; ++i) {
            scratch[place[digit(items[i])]++] = items[i];
        }
        std::copy_n(scratch.data(), n, items);
    } else {
        // Each item swapped into the range of its digit until the range
        // being filled gets one of its own (American flag sort), in place.
        for (std::size_t d = 0; d < kDigits; ++d) {
            while (place[d] < bounds[d + 1]) {
                Item x = items[place[d]];
                for (std::size_t e = digit(x); e != d; e = digit(x)) {
                    std::swap(x, items[place[e]++]);
                }
                items[place[d]++] = x;
            }
        }
    }
    for (std::size_t d = 0; d < kDigits; ++d) {
        if (bounds[d + 1] - bounds[d] > 1) {
            SortRange(items + bounds[d], bounds[d + 1] - bounds[d], less, offset);
        }
    }
}

}  // namespace

void SortBucket(Item* items, std::size_t n, const ItemLess& less) {
    SortRange(items, n, less, 0);
}

}  // namespace brisk::stream
