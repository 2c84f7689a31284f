// The word list and the index array: the two array types that the loader,
// the sorts and the output passes hand to one another.
//
// Both carry explicit signed 32-bit bounds and can be in the state "holds no
// array", which differs from an array with no elements (bounds 0 .. -1).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "word_input/large_array.h"
#include "word_input/text.h"

namespace brisk {

// A line of a word list: an 8-byte view into the list's shared text, offset
// in the high 40 bits, length in the low 24. Sorting moves handles only, so a
// small handle is what keeps a list of many millions of lines in memory and
// its partitions in cache. A piece of kLongPiece bytes or more has the length
// field kLongPiece and its true length in the list's side table.
using Handle = std::uint64_t;

inline constexpr int kHandleLengthBits = 24;
inline constexpr std::uint64_t kLongPiece = (std::uint64_t{1} << kHandleLengthBits) - 1;
inline constexpr std::uint64_t kMaxTextSize = std::uint64_t{1} << (64 - kHandleLengthBits);

// More pieces than a signed 32-bit upper bound can count.
class TooManyLinesError : public std::length_error {
  public:
    explicit TooManyLinesError(std::uint64_t lines);
    std::uint64_t lines() const noexcept { return lines_; }

  private:
    std::uint64_t lines_;
};

class WordList {
  public:
    WordList() = default;  // holds no array
    // A copy shares the text and has handle slots of its own.
    WordList(const WordList& other);
    WordList& operator=(const WordList& other);
    // A list moved from holds no array.
    WordList(WordList&& other) noexcept { *this = std::move(other); }
    WordList& operator=(WordList&& other) noexcept;
    ~WordList() = default;

    // A list of `count` pieces over `text`, lower bound 0, whose every piece
    // the maker then sets once with SetPiece: the slots are not initialised
    // before, since the splitter fills millions of them at once. count 0
    // gives an array with no elements.
    WordList(std::shared_ptr<const Text> text, std::size_t count);

    // A list whose text is the lines joined, each line one element (tests, tools).
    static WordList FromLines(const std::vector<std::string>& lines);

    bool HoldsArray() const noexcept { return holds_; }
    std::int32_t Lower() const noexcept { return 0; }
    std::int32_t Upper() const noexcept { return count_ - 1; }
    std::int32_t Count() const noexcept { return count_; }

    // Piece i of the list: bytes [offset, offset + length) of the text.
    // Inline: the splitter sets millions of pieces in its inner loop.
    void SetPiece(std::int32_t i, std::uint64_t offset, std::uint64_t length) {
        if (length >= kLongPiece) [[unlikely]] {
            RecordLongPiece(offset, length);
            length = kLongPiece;
        }
        handles_[static_cast<std::size_t>(i)] = (offset << kHandleLengthBits) | length;
    }

    // Element i, Lower() <= i <= Upper().
    std::string_view operator[](std::int32_t i) const noexcept { return View(handles_[i]); }

    // The text that a handle of this list names.
    std::string_view View(Handle h) const noexcept {
        const std::uint64_t length = h & kLongPiece;
        const char* start = base_ + (h >> kHandleLengthBits);
        if (length != kLongPiece) [[likely]] {
            return {start, length};
        }
        return {start, LongLength(h >> kHandleLengthBits)};
    }

    // The handle slots, element Lower() first; a sort may permute them.
    Handle* Slots() noexcept { return handles_.get(); }
    const Handle* Slots() const noexcept { return handles_.get(); }

    const std::shared_ptr<const Text>& SharedText() const noexcept { return text_; }

    // Drops the elements and the text: the list then holds no array.
    void Release() noexcept;

  private:
    std::size_t LongLength(std::uint64_t offset) const noexcept;
    void RecordLongPiece(std::uint64_t offset, std::uint64_t length);

    std::shared_ptr<const Text> text_;
    const char* base_ = nullptr;
    LargeArray<Handle> handles_;
    std::int32_t count_ = 0;
    // (offset, length) of every piece of kLongPiece bytes or more, by offset.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_pieces_;
    bool holds_ = false;
};

// Positions in a word list, with bounds of their own. The entries of a
// new array are 0 without being written: a big one's pages are zeroed by the
// system where a pass first touches them (on every worker of a shared pass),
// not in one serial sweep before it.
class IndexArray {
  public:
    IndexArray() = default;  // holds no array
    IndexArray(const IndexArray& other);
    IndexArray& operator=(const IndexArray& other);
    IndexArray(IndexArray&& other) noexcept;
    IndexArray& operator=(IndexArray&& other) noexcept;
    ~IndexArray() = default;

    bool HoldsArray() const noexcept { return holds_; }
    std::int32_t Lower() const noexcept { return lower_; }
    std::int32_t Upper() const noexcept {
        return static_cast<std::int32_t>(lower_ + static_cast<std::int64_t>(size_) - 1);
    }

    // Creates the array anew over lower .. upper with every entry 0.
    void Create(std::int32_t lower, std::int32_t upper);
    // Extends the upper bound to `upper`, keeping the entries; new entries are 0.
    void Enlarge(std::int32_t upper);
    void Release() noexcept;

    std::int32_t& operator[](std::int32_t i) noexcept { return entries_[Offset(i)]; }
    std::int32_t operator[](std::int32_t i) const noexcept { return entries_[Offset(i)]; }

    // Entry Lower() first.
    std::int32_t* Data() noexcept { return entries_.get(); }
    const std::int32_t* Data() const noexcept { return entries_.get(); }

  private:
    std::size_t Offset(std::int32_t i) const noexcept {
        return static_cast<std::size_t>(static_cast<std::int64_t>(i) - lower_);
    }

    LargeArray<std::int32_t> entries_;
    std::size_t size_ = 0;
    std::int32_t lower_ = 0;
    bool holds_ = false;
};

}  // namespace brisk
