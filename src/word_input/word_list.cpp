/*
 * Builds, copies, moves and frees the two array types. A word list owns its handles and shares one
 * text, with base_ caching the address of its first byte; SetPiece packs offset and length into a
 * handle, and View goes to the sorted side table only when the length field is full. Handles mean
 * nothing without that text and table, so copies and moves carry them together. The index array is
 * one block of entries sized from its bounds.
 */
#include "word_input/word_list.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace brisk {

TooManyLinesError::TooManyLinesError(std::uint64_t lines)
    : std::length_error("too many lines: " + std::to_string(lines) + "; at most " +
                        std::to_string(std::numeric_limits<std::int32_t>::max())),
      lines_(lines) {}

WordList::WordList(std::shared_ptr<const Text> text, std::size_t count)
    : text_(std::move(text)), holds_(true) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw TooManyLinesError(count);
    }
    // An offset has 40 bits in a handle (64 - 24); beyond them SetPiece's shift would drop its
    // high bits.
    if (text_ && text_->size() >= kMaxTextSize) {
        throw std::length_error("text too large for a word list");
    }
    base_ = text_ ? text_->data() : nullptr;
    count_ = static_cast<std::int32_t>(count);
    if (count != 0) {
        handles_ = MakeLargeArray<Handle>(count);
    }
}

WordList::WordList(const WordList& other)
    : text_(other.text_),
      base_(other.base_),
      count_(other.count_),
      long_pieces_(other.long_pieces_),
      holds_(other.holds_) {
    if (count_ != 0) {
        handles_ = MakeLargeArray<Handle>(static_cast<std::size_t>(count_));
        std::copy_n(other.handles_.get(), count_, handles_.get());
    }
}

WordList& WordList::operator=(const WordList& other) {
    if (this != &other) {
        // The copy is made in full first, so if its allocation throws, this list keeps its old
        // contents.
        WordList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WordList& WordList::operator=(WordList&& other) noexcept {
    if (this != &other) {
        text_ = std::move(other.text_);
        base_ = other.base_;
        handles_ = std::move(other.handles_);
        count_ = other.count_;
        long_pieces_ = std::move(other.long_pieces_);
        holds_ = other.holds_;
        // The count, base_ and holds_ were only copied above; without this reset the source would
        // claim slots it has given away.
        other.Release();
    }
    return *this;
}

// Lines are joined without separators: "ab", "" and "c" give the text abc, with pieces at offsets
// 0, 2, 2 and lengths 2, 0, 1.
WordList WordList::FromLines(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    for (const auto& line : lines) {
        total += line.size();
    }
    auto text = std::make_shared<Text>(total);
    std::size_t at = 0;
    for (const auto& line : lines) {
        std::copy(line.begin(), line.end(), text->data() + at);
        at += line.size();
    }
    WordList list(text, lines.size());
    at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        list.SetPiece(static_cast<std::int32_t>(i), at, lines[i].size());
        at += lines[i].size();
    }
    return list;
}

// The search key's length 0 sorts before any stored length, so an entry with the same offset is
// found and overwritten, not doubled.
void WordList::RecordLongPiece(std::uint64_t offset, std::uint64_t length) {
    // Pieces are set in rising offset order by the splitter; keep the table
    // sorted whatever the order.
    auto at = std::lower_bound(long_pieces_.begin(), long_pieces_.end(),
                               std::make_pair(offset, std::uint64_t{0}));
    if (at != long_pieces_.end() && at->first == offset) {
        at->second = length;
    } else {
        long_pieces_.insert(at, {offset, length});
    }
}

// The offset must have been recorded, since the result is read without an end check; SetPiece
// records a long piece before storing its handle.
std::size_t WordList::LongLength(std::uint64_t offset) const noexcept {
    auto at = std::lower_bound(long_pieces_.begin(), long_pieces_.end(),
                               std::make_pair(offset, std::uint64_t{0}));
    return static_cast<std::size_t>(at->second);
}

void WordList::Release() noexcept {
    handles_.reset();
    count_ = 0;
    long_pieces_ = {};
    text_.reset();
    base_ = nullptr;
    holds_ = false;
}

IndexArray::IndexArray(const IndexArray& other)
    : size_(other.size_), lower_(other.lower_), holds_(other.holds_) {
    if (other.entries_) {
        entries_ = MakeLargeArray<std::int32_t>(size_);
        std::copy_n(other.entries_.get(), size_, entries_.get());
    }
}

IndexArray& IndexArray::operator=(const IndexArray& other) {
    if (this != &other) {
        IndexArray copy(other);
        *this = std::move(copy);
    }
    return *this;
}

IndexArray::IndexArray(IndexArray&& other) noexcept
    : entries_(std::move(other.entries_)),
      size_(std::exchange(other.size_, 0)),
      lower_(std::exchange(other.lower_, 0)),
      holds_(std::exchange(other.holds_, false)) {}

IndexArray& IndexArray::operator=(IndexArray&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        lower_ = std::exchange(other.lower_, 0);
        holds_ = std::exchange(other.holds_, false);
    }
    return *this;
}

void IndexArray::Create(std::int32_t lower, std::int32_t upper) {
    // Computed in 64 bits: 0 .. 2147483647 has 2147483648 entries, too many for 32. Bounds 0 .. -1
    // give 0.
    const auto size =
        static_cast<std::size_t>(std::max<std::int64_t>(0, std::int64_t{upper} - lower + 1));
    entries_ = MakeLargeArrayZeroed<std::int32_t>(size);  // the old one kept if this throws
    size_ = size;
    lower_ = lower;
    holds_ = true;
}

void IndexArray::Enlarge(std::int32_t upper) {
    const auto size =
        static_cast<std::size_t>(std::max<std::int64_t>(0, std::int64_t{upper} - lower_ + 1));
    // A smaller bound only lowers the size and keeps the block. Growing again copies just the
    // entries still counted: ten entries cut to five and enlarged to ten have zeros in the last
    // five.
    if (size <= size_) {
        size_ = size;
        return;
    }
    LargeArray<std::int32_t> grown = MakeLargeArrayZeroed<std::int32_t>(size);
    if (size_ != 0) {
        std::copy_n(entries_.get(), size_, grown.get());
    }
    entries_ = std::move(grown);
    size_ = size;
}

void IndexArray::Release() noexcept {
    entries_.reset();
    size_ = 0;
    lower_ = 0;
    holds_ = false;
}

}  // namespace brisk
