// Where the lines of a stretch of bytes end: the one line-end search of the
// command line's engine, used by the block reader (where a block may be cut),
// the cutter (the lines of a block) and the readers of the lists of -x and
// --intersect.
//
// A terminator is one of:
//   Lf    every LF ends a line (the LF is not part of it);
//   CrLf  every CR LF ends a line; a lone CR or a lone LF is part of a line;
//   Any   every LF ends a line, and one CR before it is no part of it either
//         (lists whose line ends are mixed: --eol=any);
//   Nul   every NUL ends a line, a record as sort -z reads it (-z).
// The search looks at 64 bytes a step (SSE2 where the processor has it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisk::stream {

enum class Terminator : std::uint8_t { Lf, CrLf, Any, Nul };

// The bytes a terminator takes.
constexpr std::size_t TerminatorSize(Terminator t) noexcept {
    return t == Terminator::CrLf ? 2 : 1;
}

// The terminator of an input under automatic detection, from its first LF:
// CR LF when that LF follows a CR, else LF; nothing while no LF is in sight.
// `prefix` is the input's start.
inline bool DetectTerminator(std::string_view prefix, Terminator& found) noexcept {
    const void* hit = prefix.empty() ? nullptr : std::memchr(prefix.data(), '\n', prefix.size());
    if (hit == nullptr) {
        return false;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - prefix.data());
    found = at > 0 && prefix[at - 1] == '\r' ? Terminator::CrLf : Terminator::Lf;
    return true;
}

namespace line_ends_detail {

// The line ends among the 64 bytes at `at`, bit j for byte j: each LF
// (kCrLf false), or the CR of each CR LF (kCrLf true, which reads the byte
// after the 64 too; CR LF cannot overlap itself).
template <bool kCrLf>
inline std::uint64_t Mask(const unsigned char* at) noexcept {
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (unsigned part = 0; part < 4; ++part) {
        const unsigned char* p = at + 16 * part;
        __m128i hit;
        if constexpr (kCrLf) {
            hit = _mm_and_si128(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), cr),
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), lf));
        } else {
            hit = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf);
        }
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)))
                << (16 * part);
    }
#else
    for (unsigned j = 0; j < 64; ++j) {
        const bool hit = kCrLf ? (at[j] == '\r' && at[j + 1] == '\n') : at[j] == '\n';
        mask |= static_cast<std::uint64_t>(hit) << j;
    }
#endif
    return mask;
}

// The line ends of [data, data + size) in rising order, as Mask finds them:
// end(at) for each, 64 bytes a step, then byte by byte in the last stretch
// shorter than a step.
template <bool kCrLf, class End>
inline void ForEachEnd(const char* data, std::size_t size, End&& end) {
    const auto* d = reinterpret_cast<const unsigned char*>(data);
    // A CR LF search reads one byte past the step.
    constexpr std::size_t kReach = kCrLf ? 65 : 64;
    std::size_t base = 0;
    for (; base + kReach <= size; base += 64) {
        for (std::uint64_t m = Mask<kCrLf>(d + base); m != 0; m &= m - 1) {
            end(base + static_cast<std::size_t>(__builtin_ctzll(m)));
        }
    }
    for (std::size_t i = base; i < size; ++i) {
        if (kCrLf ? (d[i] == '\r' && i + 1 < size && d[i + 1] == '\n') : d[i] == '\n') {
            end(i);
        }
    }
}

}  // namespace line_ends_detail

// Calls f(offset, length) for every line of [data, data + size) in order.
// Every line ends with the terminator except, when `lastOfInput`, a last
// piece without one (a last line without line end); an empty piece there is
// no line (a final line end ends the last line). Returns the number of lines.
template <class F>
std::uint64_t ForEachLine(const char* data, std::size_t size, Terminator t, bool lastOfInput,
                          F&& f) {
    std::size_t start = 0;
    std::uint64_t n = 0;
    if (t == Terminator::Nul) {
        for (const void* hit; start < size && (hit = std::memchr(data + start, '\0', size - start));
             ++n) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
            f(start, at - start);
            start = at + 1;
        }
    } else if (t == Terminator::CrLf) {
        line_ends_detail::ForEachEnd<true>(data, size, [&](std::size_t at) {
            f(start, at - start);
            ++n;
            start = at + 2;
        });
    } else {
        const bool any = t == Terminator::Any;
        line_ends_detail::ForEachEnd<false>(data, size, [&](std::size_t at) {
            // Under Any, one CR before the LF is no part of the line.
            const bool cr = any && at > start && data[at - 1] == '\r';
            f(start, at - start - (cr ? 1 : 0));
            ++n;
            start = at + 1;
        });
    }
    if (lastOfInput && start < size) {
        f(start, size - start);
        ++n;
    }
    return n;
}

// One past the last line end of [data, data + size) (0 when it holds none):
// where a block of whole lines may be cut.
inline std::size_t EndOfLastLine(const char* data, std::size_t size, Terminator t) noexcept {
    if (t == Terminator::Nul) {
        const void* hit = size == 0 ? nullptr : ::memrchr(data, '\0', size);
        return hit == nullptr ? 0
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
    }
    std::size_t limit = size;
    while (limit > 0) {
        const void* hit = ::memrchr(data, '\n', limit);
        if (hit == nullptr) {
            return 0;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (t != Terminator::CrLf || (at > 0 && data[at - 1] == '\r')) {
            return at + 1;
        }
        limit = at;
    }
    return 0;
}

}  // namespace brisk::stream
