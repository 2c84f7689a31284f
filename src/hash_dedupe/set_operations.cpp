#include "hash_dedupe/set_operations.h"

#include <cstring>

#include "word_input/mod_general.h"

namespace brisk::hash_dedupe {

namespace {

// The first buffer of a list whose size is not known (a pipe): it doubles
// up to the chunk size while the list goes on.
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;

}  // namespace

ListReader::ListReader(const std::string& path, std::optional<LineEnd> lineEnd,
                       std::size_t chunkBytes, const input::SourceOptions& source)
    : path_(path),
      source_(input::OpenByteSource(path, source)),
      line_end_(lineEnd),
      chunk_bytes_(std::max<std::size_t>(chunkBytes, 2)) {
    std::size_t first = std::min(kFirstBuffer, chunk_bytes_);
    if (const auto size = source_->KnownSize()) {
        // One more byte than the file, so that its end is seen in one read.
        first = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes_, *size + 1));
    }
    buffer_.resize(std::max<std::size_t>(first, 2));
}

ListReader::~ListReader() = default;

bool ListReader::Fill() {
    const std::size_t n = source_->Read(buffer_.data() + end_, buffer_.size() - end_);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

std::size_t ListReader::LastLineEnd() const noexcept {
    if (!line_end_) {
        return 0;
    }
    const char* data = buffer_.data();
    std::size_t limit = end_;
    while (limit > 0) {
        const void* hit = ::memrchr(data, '\n', limit);
        if (hit == nullptr) {
            return 0;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (*line_end_ == LineEnd::Lf || (at > 0 && data[at - 1] == '\r')) {
            return at + 1;
        }
        limit = at;  // a lone LF inside a CR LF line
    }
    return 0;
}

bool ListReader::Next(std::string_view& chunk) {
    // The bytes after the last chunk move to the front. The buffer grows only
    // here, once the caller is done with that chunk: it points into it.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (grow_) {
            buffer_.resize(std::min(chunk_bytes_, 2 * buffer_.size()));
            grow_ = false;
        }
    }
    for (;;) {
        while (!eof_ && end_ < buffer_.size()) {
            Fill();
        }
        if (!line_end_) {
            const void* hit = end_ == 0 ? nullptr : std::memchr(buffer_.data(), '\n', end_);
            if (hit != nullptr) {
                line_end_ = DetectLineEnd(std::string_view(buffer_.data(), end_));
            }
        }
        if (eof_) {
            if (end_ == 0) {
                return false;
            }
            chunk = std::string_view(buffer_.data(), end_);
            begin_ = end_;
            return true;
        }
        const std::size_t cut = LastLineEnd();
        if (cut > 0) {
            chunk = std::string_view(buffer_.data(), cut);
            begin_ = cut;
            // A long list: larger chunks from the next call on.
            grow_ = buffer_.size() < chunk_bytes_;
            return true;
        }
        // No whole line in a full buffer: a line longer than it.
        buffer_.resize(2 * buffer_.size());
    }
}

void SortByCount(Workers& workers, DistinctList& list) {
    if (!list.Counted()) {
        throw std::logic_error("SortByCount needs a counted list");
    }
    using Item = DistinctList::CountedItem;
    Item* items = list.counted_;
    const std::size_t n = list.Size();
    // Positions are unique, so (count descending, position ascending) is a
    // total order and an unstable sort gives the stable result.
    const auto before = [](const Item& a, const Item& b) {
        if (a.count != b.count) {
            return a.count > b.count;
        }
        return (a.key & DistinctList::kMask) < (b.key & DistinctList::kMask);
    };
    // Slices of at least this many items: below it a thread costs more than
    // it saves.
    constexpr std::size_t kMinSlice = std::size_t{1} << 16;
    const std::size_t slices =
        std::max<std::size_t>(1, std::min<std::size_t>(workers.Count(), n / kMinSlice));
    std::vector<std::size_t> bounds(slices + 1);
    for (std::size_t i = 0; i <= slices; ++i) {
        bounds[i] = n / slices * i + std::min(i, n % slices);
    }
    workers.ForEachIndex(slices, [&](std::size_t i) {
        std::sort(items + bounds[i], items + bounds[i + 1], before);
    });
    for (std::size_t width = 1; width < slices; width *= 2) {
        const std::size_t pairs = (slices + 2 * width - 1) / (2 * width);
        workers.ForEachIndex(pairs, [&](std::size_t p) {
            const std::size_t lo = bounds[2 * width * p];
            const std::size_t mid = bounds[std::min(slices, 2 * width * p + width)];
            const std::size_t hi = bounds[std::min(slices, 2 * width * p + 2 * width)];
            std::inplace_merge(items + lo, items + mid, items + hi, before);
        });
    }
}

}  // namespace brisk::hash_dedupe
