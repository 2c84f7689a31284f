// Where the lines of a run come from. The engine (distinct_table.h,
// dedupe.h) reads its lines through a line source, a class with these
// members (TextSource and RecordSource below are the two there are):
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
//   bool IsLineAt(std::uint64_t position, std::string_view line) const;
//       LineAt(position) == line, without having to find the line's end.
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

    std::string_view LineAt(std::uint64_t position) const noexcept;
    bool IsLineAt(std::uint64_t position, std::string_view line) const noexcept;

    std::size_t SegmentCount() const noexcept { return segments_.size(); }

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
    static std::size_t NextLineStart(const Part& p, std::size_t from) noexcept;

    std::vector<Part> segments_;
    std::vector<Block> blocks_;
    std::uint64_t end_ = 0;
};

// Lines kept as records in one buffer, each carrying its own line number:
// the partitions of a run over a list larger than memory. A record is
//   8 bytes  line number (little-endian, unsigned)
//   4 bytes  line length n (little-endian, unsigned)
//   n bytes  the line, without its line end
// and records follow each other without padding, in ascending line-number
// order. A record's position is its offset in the buffer, so the order of
// positions is the order of line numbers. AppendRecord writes one.
class RecordSource {
  public:
    static constexpr std::size_t kHeaderBytes = 12;
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

    // `blockStarts`, when given, are offsets of records where blocks begin
    // (ascending, the first 0); otherwise the records are walked once here to
    // find them. Throws std::invalid_argument on a buffer whose last record
    // is cut short.
    explicit RecordSource(std::string_view records, std::vector<std::size_t> blockStarts = {},
                          std::size_t blockBytes = kBlockBytes);

    std::uint64_t PositionEnd() const noexcept { return records_.size(); }
    std::size_t BlockCount() const noexcept { return starts_.size(); }

    template <class F>
    std::uint64_t ForEachLine(std::size_t block, F&& f) const {
        std::size_t at = starts_[block];
        const std::size_t end = block + 1 < starts_.size() ? starts_[block + 1] : records_.size();
        std::uint64_t n = 0;
        while (at < end) {
            const std::uint32_t length = LengthAt(at);
            f(static_cast<std::uint64_t>(at),
              std::string_view(records_.data() + at + kHeaderBytes, length));
            at += kHeaderBytes + length;
            ++n;
        }
        return n;
    }

    std::string_view LineAt(std::uint64_t position) const noexcept {
        return {records_.data() + position + kHeaderBytes, LengthAt(position)};
    }
    bool IsLineAt(std::uint64_t position, std::string_view line) const noexcept {
        return LengthAt(position) == line.size() &&
               (line.empty() || std::memcmp(records_.data() + position + kHeaderBytes, line.data(),
                                            line.size()) == 0);
    }
    std::uint64_t LineNumberAt(std::uint64_t position) const noexcept {
        std::uint64_t number = 0;
        std::memcpy(&number, records_.data() + position, 8);
        return number;
    }

  private:
    std::uint32_t LengthAt(std::uint64_t position) const noexcept {
        std::uint32_t length = 0;
        std::memcpy(&length, records_.data() + position + 8, 4);
        return length;
    }

    std::string_view records_;
    std::vector<std::size_t> starts_;
};

// Appends one record to a buffer of records (see RecordSource).
void AppendRecord(std::string& buffer, std::uint64_t lineNumber, std::string_view line);

// ---------------------------------------------------------------------------

template <class F>
std::uint64_t TextSource::ForEachLine(std::size_t block, F&& f) const {
    const Block& b = blocks_[block];
    const Part& p = segments_[b.part];
    const char* d = p.data;
    std::size_t start = b.begin;
    std::uint64_t n = 0;
    bool endedOnLineEnd = false;
    if (!p.crlf) {
        while (start < b.end) {
            const void* hit = std::memchr(d + start, '\n', p.size - start);
            if (hit == nullptr) {
                f(p.base + start, std::string_view(d + start, p.size - start));
                ++n;
                start = p.size;
                endedOnLineEnd = false;
                break;
            }
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
            f(p.base + start, std::string_view(d + start, at - start));
            ++n;
            start = at + 1;
            endedOnLineEnd = true;
        }
    } else {
        std::size_t search = start;
        while (start < b.end) {
            const void* hit = std::memchr(d + search, '\n', p.size - search);
            if (hit == nullptr) {
                f(p.base + start, std::string_view(d + start, p.size - start));
                ++n;
                start = p.size;
                endedOnLineEnd = false;
                break;
            }
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
            if (at > start && d[at - 1] == '\r') {
                f(p.base + start, std::string_view(d + start, at - 1 - start));
                ++n;
                start = at + 1;
                search = start;
                endedOnLineEnd = true;
            } else {
                search = at + 1;
            }
        }
    }
    if (b.end == p.size && start == p.size && endedOnLineEnd && p.finalEndBeginsLine) {
        f(p.base + p.size, std::string_view());
        ++n;
    }
    return n;
}

}  // namespace brisk::hash_dedupe
