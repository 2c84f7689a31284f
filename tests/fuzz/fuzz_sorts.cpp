// StableSort and StableSortIndexed against std::stable_sort. The input is a
// small program that builds a word list out of runs (ascending, descending,
// constant, random, a greatest line repeated...), the shapes that take the
// adaptive steps of the sorts, and picks the range and the state of the
// index array. Both sorts are stable, so the result is the one order that
// std::stable_sort gives: handles and entries are compared exactly, and
// everything outside the range must be untouched. Each input also picks a
// thread count of 1 to 8 and share sizes small enough that its list makes
// tasks and chunked partitions; the same sort on one thread must then leave
// the same slots after the same number of comparisons.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "word_input/code_page.h"
#include "word_input/word_list.h"

namespace {

using brisk::fuzz::Input;
namespace msq = brisk::modStableQuick;

constexpr std::size_t kMaxLines = 6000;

// Binary order of the 16-bit codes, from the decoded texts: independent of
// the rank table that the sorts compare through.
bool Less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = brisk::CodeOfByte(static_cast<unsigned char>(a[i]));
        const char16_t y = brisk::CodeOfByte(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

// A line for the value v: distinct values give distinct lines, in an order
// that is not the order of v, with lengths across the 8-byte words that the
// comparison reads at a time, and bytes of the irregular range.
std::string LineOf(unsigned v, unsigned style) {
    std::string s;
    switch (style % 4) {
        case 0:  // short, bytes that the code page reorders
            s.push_back(static_cast<char>(0x80 + v % 32));
            s.push_back(static_cast<char>(v / 32 % 256));
            break;
        case 1:  // a long common prefix, then the value
            s.assign(7 + v % 11, 'p');
            s.push_back(static_cast<char>(v % 256));
            s.push_back(static_cast<char>(v / 256 % 256));
            break;
        case 2:  // prefixes of one another
            s.assign(v % 40, static_cast<char>('a' + v / 40 % 3));
            break;
        default:  // text-like, with NUL and high bytes
            s = std::to_string(v);
            if (v % 3 == 0) {
                s.push_back('\0');
            }
            if (v % 5 == 0) {
                s.push_back(static_cast<char>(0xFF));
            }
            break;
    }
    return s;
}

std::vector<std::string> BuildLines(Input& in, unsigned style) {
    std::vector<unsigned> values;
    while (!in.Empty() && values.size() < kMaxLines) {
        const unsigned op = in.Byte();
        const unsigned length = 1 + in.Byte() * (op & 0x80 ? 16U : 1U);
        const unsigned base = in.Word();
        const unsigned step = 1 + in.Byte() % 4;
        for (unsigned i = 0; i < length && values.size() < kMaxLines; ++i) {
            switch (op % 8) {
                case 0:  // ascending
                    values.push_back(base + i * step);
                    break;
                case 1:  // descending
                    values.push_back(base + (length - i) * step);
                    break;
                case 2:  // constant
                    values.push_back(base);
                    break;
                case 3:  // random, few values
                    values.push_back(in.Byte());
                    break;
                case 4:  // greatest, interleaved
                    values.push_back(i % 2 == 0 ? 0xFFFFU : base + i);
                    break;
                case 5:  // greatest first, then smaller ones ascending
                    values.push_back(i < length / 2 ? 0xFFFFU : base + i);
                    break;
                case 6:  // smallest first, then larger ones descending
                    values.push_back(i < length / 2 ? 0U : base + length - i);
                    break;
                default:  // scattered
                    values.push_back(base + (i * 7919U) % length);
                    break;
            }
        }
    }
    std::vector<std::string> lines;
    lines.reserve(values.size());
    for (const unsigned v : values) {
        lines.push_back(LineOf(v, style));
    }
    return lines;
}

void Fail(const char* what, long at) {
    std::fprintf(stderr, "sort differs from std::stable_sort: %s (at %ld)\n", what, at);
    std::abort();
}

// Runs `sort` at the input's thread count, then `single` on one thread; the
// two must make as many comparisons.
template <class Sort, class Single>
void BothWays(unsigned threads, Sort&& sort, Single&& single) {
    msq::SetSortThreads(threads);
    const std::int64_t start = msq::detail::ComparisonCount;
    sort();
    const std::int64_t many = msq::detail::ComparisonCount - start;
    msq::SetSortThreads(1);
    single();
    const std::int64_t one = msq::detail::ComparisonCount - start - many;
    if (many != one) {
        std::fprintf(stderr, "%u threads: %lld comparisons, one thread: %lld\n", threads,
                     static_cast<long long>(many), static_cast<long long>(one));
        std::abort();
    }
}

// A range around the list: inside it, reaching past either bound, or empty.
void PickRange(Input& in, std::int32_t count, std::int32_t& lo, std::int32_t& hi) {
    lo = 0;
    hi = count - 1;
    switch (in.Byte() % 6) {
        case 0:
            lo = -static_cast<std::int32_t>(in.Byte());
            hi = count + in.Byte();
            break;
        case 1:
            if (count > 0) {
                lo = static_cast<std::int32_t>(in.Word() % static_cast<unsigned>(count));
                hi = lo + static_cast<std::int32_t>(in.Word() % static_cast<unsigned>(count));
            }
            break;
        case 2:
            lo = -2147483647 - 1;
            hi = 2147483647;
            break;
        case 3:
            lo = count - 1;
            hi = count - 2;
            break;
        default:
            break;
    }
}

void CheckStableSort(const std::vector<std::string>& lines, Input& in, unsigned threads) {
    brisk::WordList words = brisk::WordList::FromLines(lines);
    const std::int32_t count = words.Count();
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    PickRange(in, count, lo, hi);
    const std::vector<brisk::Handle> before(words.Slots(), words.Slots() + count);

    brisk::WordList single = brisk::WordList::FromLines(lines);
    BothWays(
        threads, [&] { msq::StableSort(words, lo, hi); }, [&] { msq::StableSort(single, lo, hi); });
    for (std::int32_t i = 0; i < count; ++i) {
        if (words.Slots()[i] != single.Slots()[i]) {
            Fail("StableSort differs from its one-thread run", i);
        }
    }

    const std::int32_t clo = std::max(lo, 0);
    const std::int32_t chi = std::min(hi, count - 1);
    std::vector<brisk::Handle> expected = before;
    if (clo < chi) {
        std::stable_sort(
            expected.begin() + clo, expected.begin() + chi + 1,
            [&](brisk::Handle a, brisk::Handle b) { return Less(words.View(a), words.View(b)); });
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (words.Slots()[i] != expected[static_cast<std::size_t>(i)]) {
            Fail(i < clo || i > chi ? "StableSort changed a slot outside its range"
                                    : "StableSort order or stability",
                 i);
        }
    }
}

void CheckStableSortIndexed(const std::vector<std::string>& lines, Input& in, unsigned threads) {
    const brisk::WordList words = brisk::WordList::FromLines(lines);
    const std::int32_t count = words.Count();
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    PickRange(in, count, lo, hi);
    const std::int32_t clo = std::max(lo, 0);
    const std::int32_t chi = std::min(hi, count - 1);

    // The index array as the caller hands it over.
    brisk::IndexArray indices;
    const unsigned state = in.Byte() % 5;
    if (state == 1 && count > 0) {  // fresh, as the removal run creates it
        indices.Create(0, count - 1);
    } else if (state == 2 && count > 0) {  // an order of its own, entry hi not 0
        indices.Create(0, count - 1);
        for (std::int32_t i = 0; i < count; ++i) {
            indices[i] = static_cast<std::int32_t>(in.Word() % static_cast<unsigned>(count));
        }
        indices[count - 1] = count - 1 == 0 ? 0 : 1 + indices[count - 1] % (count - 1);
    } else if (state == 3 && count > 1) {  // too short: enlarged by the sort
        const std::int32_t upper =
            static_cast<std::int32_t>(in.Word() % static_cast<unsigned>(count));
        indices.Create(0, upper);
        for (std::int32_t i = 0; i <= upper; ++i) {
            indices[i] = in.Byte() % 2 == 0 ? 0 : upper - i;
        }
    } else if (state == 4 && count > 1) {  // starts above lo: created anew
        indices.Create(1, count - 1);
    }

    // What the preparation makes of it, then the sort's one stable result.
    std::vector<std::int32_t> prepared;
    std::int32_t plower = 0;
    const bool sorts = clo < chi;
    if (sorts) {
        brisk::IndexArray copy = indices;
        msq::PrepareIndex(copy, clo, chi);
        plower = copy.Lower();
        prepared.assign(copy.Data(), copy.Data() + (copy.Upper() - copy.Lower() + 1));
        // The preparation on its own, by its rules.
        std::int32_t L = -2147483647 - 1;
        std::int32_t U = 2147483647;
        const bool holds = msq::ValidArrayRange(indices, L, U);
        std::vector<std::int32_t> mine;
        std::int32_t mlower = 0;
        bool enlarged = false;
        if (!holds || clo < L) {
            mine.assign(static_cast<std::size_t>(chi - clo + 1), 0);
            mlower = clo;
        } else {
            mlower = L;
            mine.assign(indices.Data(), indices.Data() + (U - L + 1));
            if (chi > U) {
                mine.resize(static_cast<std::size_t>(chi - L + 1), 0);
                enlarged = true;
            }
        }
        auto at = [&](std::int32_t p) -> std::int32_t& {
            return mine[static_cast<std::size_t>(p - mlower)];
        };
        if (at(chi) == 0) {
            if (at(clo) == 0) {
                for (std::int32_t p = clo; p <= chi; ++p) {
                    at(p) = p;
                }
            } else if (enlarged) {
                for (std::int32_t p = U + 1; p <= chi; ++p) {
                    at(p) = p;
                }
            }
        }
        if (mlower != plower || mine != prepared) {
            Fail("PrepareIndex", 0);
        }
    }
    std::vector<std::int32_t> expected = prepared;
    if (sorts) {
        std::stable_sort(expected.begin() + (clo - plower), expected.begin() + (chi - plower) + 1,
                         [&](std::int32_t a, std::int32_t b) { return Less(words[a], words[b]); });
    }

    brisk::IndexArray single = indices;
    BothWays(
        threads, [&] { msq::StableSortIndexed(words, indices, lo, hi); },
        [&] { msq::StableSortIndexed(words, single, lo, hi); });
    if (indices.HoldsArray() != single.HoldsArray() ||
        (indices.HoldsArray() &&
         (indices.Lower() != single.Lower() || indices.Upper() != single.Upper() ||
          !std::equal(indices.Data(), indices.Data() + (indices.Upper() - indices.Lower() + 1),
                      single.Data())))) {
        Fail("StableSortIndexed differs from its one-thread run", 0);
    }

    if (!sorts) {
        return;  // nothing to sort: the call returns before preparing
    }
    if (indices.Lower() != plower ||
        indices.Upper() != plower + static_cast<std::int32_t>(expected.size()) - 1) {
        Fail("index bounds", indices.Lower());
    }
    for (std::int32_t p = indices.Lower(); p <= indices.Upper(); ++p) {
        if (indices[p] != expected[static_cast<std::size_t>(p - plower)]) {
            Fail(p < clo || p > chi ? "StableSortIndexed changed an entry outside its range"
                                    : "StableSortIndexed order or stability",
                 p);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const unsigned choice = in.Byte();
    const std::vector<std::string> lines = BuildLines(in, choice >> 1);
    // The range and the index state come from the input's first bytes, read
    // again, so that a mutation of the runs does not move them.
    Input pick(data + std::min<std::size_t>(size, 1),
               size > 1 ? std::min<std::size_t>(size - 1, 16) : 0);
    // The thread count and share sizes from the input's length and last
    // byte, which leave the lines and the range as they were.
    const unsigned mix = static_cast<unsigned>(size) * 31U + (size > 0 ? data[size - 1] : 0U);
    const unsigned threads = 1 + mix % 8;
    // A chunked partition wakes the workers twice: the sizes keep it to the
    // larger ranges, so that an input still runs in milliseconds.
    msq::detail::Share = {/*spawnMin=*/static_cast<std::int32_t>(256U << (mix / 8 % 4)),
                          /*partitionMin=*/static_cast<std::int32_t>(512U << (mix / 32 % 4)),
                          /*partitionChunk=*/static_cast<std::int32_t>(64 + mix / 128 % 256),
                          /*threadsMin=*/2};
    if (choice % 2 == 0) {
        CheckStableSort(lines, pick, threads);
    } else {
        CheckStableSortIndexed(lines, pick, threads);
    }
    return 0;
}
