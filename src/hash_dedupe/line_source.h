// Where the lines of a run come from. The engine (distinct_table.h,
// dedupe.h) reads its lines through a line source, a class with these
// members (TextSource below is the one the command line uses):
//
//   std::uint64_t PositionEnd() const;
//       Every line has a position below this, and positions grow with the
//       line order: a line that comes earlier has a smaller position, and no
//       two lines share one. The first occurrence of a line is therefore its
//       occurrence with the lowest position. PositionEnd() < kPositionLimit.
//   std::size_t BlockCount() const;
//       The lines are cut into blocks of consecutive lines, in line order,
//       which different threads may cut at the same time.
//   template <class F> std::uint64_t ForEachLine(std::size_t block, F&& f) const;
//       Calls f(position, line) for each line of the block, in order, and
//       returns their number.
//   std::string_view LineAt(std::uint64_t position) const;
//       The line at a position that ForEachLine gave.
//   bool IsLineAt(std::uint64_t position, std::string_view line, bool foreign) const;
//       LineAt(position) == line, without having to find the line's end.
//       `foreign` says that the line was not cut from this source (a line
//       of another list), so that it may hold this source's line end.
//   const char* AddressOf(std::uint64_t position) const;
//       Where the bytes of that line lie, for prefetching.
//   std::string_view LineOfLength(std::uint64_t position, std::size_t length) const;
//       LineAt(position) when its length is known, without looking for its end.
//
// Sources hold no copy of the bytes: the texts and buffers they are given
// must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "word_output/line_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisk::hash_dedupe {

// Positions are kept in 40 bits by the table: at most 1 TiB of input per run.
inline constexpr std::uint64_t kPositionLimit = (std::uint64_t{1} << 40) - 1;

// The line end of a text: CR LF when its first LF follows a CR, otherwise LF
// (also when it holds no LF at all: then it is one line either way).
LineEnd DetectLineEnd(std::string_view text) noexcept;

// One input of a run.
struct Segment {
    std::string_view text;
    LineEnd lineEnd = LineEnd::Lf;
    // How a line end at the very end of the text counts:
    //  - false (the Unix rule): it ends the last line; a last line without a
    //    line end is still a line; an empty text has no lines. "a\nb\n" and
    //    "a\nb" are both the lines "a" and "b".
    //  - true (the window's rule): the text is cut at every line end and the
    //    piece after the last one is a line too, even when empty; an empty
    //    text has no lines. "a\nb\n" is "a", "b" and "".
    bool finalEndBeginsLine = false;
};

namespace source_detail {

// Whether n bytes at a and b are equal; reads no byte outside them. Inline
// for the short lines of word lists, where a library call costs more than
// the comparison.
inline bool SameBytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto load8 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    const auto load4 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n > 32) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) {
                return false;
            }
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Finds the line ends of a text in rising order, 64 positions per step: the
// byte of each LF (kCrLf false), or the CR of each CR LF (kCrLf true; CR LF
// cannot overlap itself). Next(from) is the first end at or after `from`.
template <bool kCrLf>
class LineEnds {
  public:
    static constexpr std::size_t kNone = ~std::size_t{0};

    LineEnds(const char* data, std::size_t size) noexcept
        : d_(reinterpret_cast<const unsigned char*>(data)), size_(size) {}

    std::size_t Next(std::size_t from) noexcept {
        for (;;) {
            if (from >= base_ && from < base_ + 64 && loaded_) {
                const unsigned shift = static_cast<unsigned>(from - base_);
                const std::uint64_t m = mask_ >> shift << shift;
                if (m != 0) {
                    return base_ + static_cast<std::size_t>(__builtin_ctzll(m));
                }
                from = base_ + 64;
            }
            // A new step of 64 positions from `from`.
            constexpr std::size_t kReach = kCrLf ? 65 : 64;
            if (from + kReach > size_) {
                return Slowly(from);
            }
            base_ = from;
            mask_ = Mask(d_ + from);
            loaded_ = true;
        }
    }

  private:
    static std::uint64_t Mask(const unsigned char* at) noexcept {
#if defined(__SSE2__)
        std::uint64_t mask = 0;
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        for (unsigned part = 0; part < 4; ++part) {
            const auto* p = at + 16 * part;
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
        return mask;
#else
        std::uint64_t mask = 0;
        for (unsigned j = 0; j < 64; ++j) {
            const bool hit = kCrLf ? (at[j] == '\r' && at[j + 1] == '\n') : at[j] == '\n';
            mask |= static_cast<std::uint64_t>(hit) << j;
        }
        return mask;
#endif
    }

    // The last stretch, shorter than a step.
    std::size_t Slowly(std::size_t from) const noexcept {
        for (std::size_t i = from; i < size_; ++i) {
            if (kCrLf ? (d_[i] == '\r' && i + 1 < size_ && d_[i + 1] == '\n') : d_[i] == '\n') {
                return i;
            }
        }
        return kNone;
    }

    const unsigned char* d_;
    std::size_t size_;
    std::size_t base_ = 0;
    std::uint64_t mask_ = 0;
    bool loaded_ = false;
};

}  // namespace source_detail

// Lines cut from one or more texts, read as one list in the order given:
// line numbers (and positions) continue from one segment to the next, and
// each segment is cut at its own line end. Position of a line = its offset
// in its segment plus the segment's base, where each segment's base lies one
// past the end of the one before (so that the empty last line of a text in
// the window's rule, at its very end, shares no position with the next).
class TextSource {
  public:
    // Blocks are cut about this many bytes apart, at line starts.
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

    explicit TextSource(const std::vector<Segment>& segments, std::size_t blockBytes = kBlockBytes);

    std::uint64_t PositionEnd() const noexcept { return end_; }
    std::size_t BlockCount() const noexcept { return blocks_.size(); }

    template <class F>
    std::uint64_t ForEachLine(std::size_t block, F&& f) const;

    std::string_view LineAt(std::uint64_t position) const noexcept {
#if defined(__SSE2__)
        // Most lines of a word list end within 16 bytes of their start.
        if (segments_.size() == 1) {
            const Part& p = segments_[0];
            const auto start = static_cast<std::size_t>(position - p.base);
            if (start + 16 <= p.size) {
                const __m128i bytes =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data + start));
                const auto hits = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
                if (hits != 0) {
                    const auto at = static_cast<std::size_t>(__builtin_ctz(hits));
                    if (!p.crlf) {
                        return {p.data + start, at};
                    }
                    if (at > 0 && p.data[start + at - 1] == '\r') {
                        return {p.data + start, at - 1};
                    }
                }
            }
        }
#endif
        return LineAtSlowly(position);
    }
    bool IsLineAt(std::uint64_t position, std::string_view line,
                  bool foreign = false) const noexcept;
    // Where the line at a position begins (for prefetching).
    const char* AddressOf(std::uint64_t position) const noexcept;
    std::string_view LineOfLength(std::uint64_t position, std::size_t length) const noexcept {
        return {AddressOf(position), length};
    }

    std::size_t SegmentCount() const noexcept {
        return segments_.size();
    }

  private:
    struct Part {
        const char* data;
        std::size_t size;
        std::uint64_t base;
        bool crlf;
        bool finalEndBeginsLine;
    };
    struct Block {
        std::uint32_t part;
        std::size_t begin;  // a line start
        std::size_t end;    // the next block's start, or the part's size
    };

    std::size_t PartOf(std::uint64_t position) const noexcept;
    std::string_view LineAtSlowly(std::uint64_t position) const noexcept;
    static std::size_t NextLineStart(const Part& p, std::size_t from) noexcept;

    std::vector<Part> segments_;
    std::vector<Block> blocks_;
    std::uint64_t end_ = 0;
};

// ---------------------------------------------------------------------------

template <class F>
std::uint64_t TextSource::ForEachLine(std::size_t block, F&& f) const {
    const Block& b = blocks_[block];
    const Part& p = segments_[b.part];
    const auto cut = [&](auto ends) {
        const std::size_t endBytes = p.crlf ? 2 : 1;
        std::size_t start = b.begin;
        std::uint64_t n = 0;
        bool endedOnLineEnd = false;
        while (start < b.end) {
            const std::size_t at = ends.Next(start);
            if (at == decltype(ends)::kNone) {
                f(p.base + start, std::string_view(p.data + start, p.size - start));
                ++n;
                start = p.size;
                endedOnLineEnd = false;
                break;
            }
            f(p.base + start, std::string_view(p.data + start, at - start));
            ++n;
            start = at + endBytes;
            endedOnLineEnd = true;
        }
        if (b.end == p.size && start == p.size && endedOnLineEnd && p.finalEndBeginsLine) {
            f(p.base + p.size, std::string_view());
            ++n;
        }
        return n;
    };
    return p.crlf ? cut(source_detail::LineEnds<true>(p.data, p.size))
                  : cut(source_detail::LineEnds<false>(p.data, p.size));
}

inline const char* TextSource::AddressOf(std::uint64_t position) const noexcept {
    const Part& p = segments_[PartOf(position)];
    return p.data + (position - p.base);
}

}  // namespace brisk::hash_dedupe
