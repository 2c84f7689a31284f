#include "hash_dedupe/line_source.h"

#include <algorithm>

namespace brisk::hash_dedupe {

LineEnd DetectLineEnd(std::string_view text) noexcept {
    const void* hit = text.empty() ? nullptr : std::memchr(text.data(), '\n', text.size());
    if (hit == nullptr) {
        return LineEnd::Lf;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    return at > 0 && text[at - 1] == '\r' ? LineEnd::CrLf : LineEnd::Lf;
}

TextSource::TextSource(const std::vector<Segment>& segments, std::size_t blockBytes) {
    if (blockBytes == 0) {
        blockBytes = 1;
    }
    std::uint64_t base = 0;
    segments_.reserve(segments.size());
    for (const Segment& s : segments) {
        segments_.push_back(Part{s.text.data(), s.text.size(), base, s.lineEnd == LineEnd::CrLf,
                                 s.finalEndBeginsLine});
        base += s.text.size() + 1;
    }
    end_ = base;
    if (end_ > kPositionLimit) {
        throw std::length_error("the input is larger than 1 TiB");
    }
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Part& p = segments_[i];
        // An empty text has no lines in either rule.
        std::size_t at = 0;
        while (at < p.size) {
            const std::size_t next =
                p.size - at > blockBytes ? NextLineStart(p, at + blockBytes) : p.size;
            blocks_.push_back(Block{static_cast<std::uint32_t>(i), at, next});
            at = next;
        }
    }
}

std::size_t TextSource::NextLineStart(const Part& p, std::size_t from) noexcept {
    // The smallest line start >= from (0 < from < size): right after a line
    // end whose last byte is at from - 1 or later.
    if (p.crlf) {
        source_detail::LineEnds<true> ends(p.data, p.size);
        const std::size_t at = ends.Next(from >= 2 ? from - 2 : 0);
        return at == ends.kNone ? p.size : at + 2;
    }
    source_detail::LineEnds<false> ends(p.data, p.size);
    const std::size_t at = ends.Next(from - 1);
    return at == ends.kNone ? p.size : at + 1;
}

std::size_t TextSource::PartOf(std::uint64_t position) const noexcept {
    if (segments_.size() == 1) {
        return 0;
    }
    const auto it = std::upper_bound(segments_.begin(), segments_.end(), position,
                                     [](std::uint64_t v, const Part& p) { return v < p.base; });
    return static_cast<std::size_t>(it - segments_.begin()) - 1;
}

std::string_view TextSource::LineAtSlowly(std::uint64_t position) const noexcept {
    const Part& p = segments_[PartOf(position)];
    const auto start = static_cast<std::size_t>(position - p.base);
    if (start >= p.size) {
        return {};  // the empty last line of the window's rule
    }
    // Word lists have short lines: a few bytes by hand before a library search.
    constexpr std::size_t kByHand = 32;
    const std::size_t stop = std::min(p.size, start + kByHand);
    for (std::size_t i = start; i < stop; ++i) {
        if (p.data[i] == '\n') {
            if (!p.crlf) {
                return {p.data + start, i - start};
            }
            if (i > start && p.data[i - 1] == '\r') {
                return {p.data + start, i - 1 - start};
            }
        }
    }
    std::size_t search = stop;
    if (p.crlf && search > start && p.data[search - 1] == '\r') {
        --search;  // a CR LF may straddle the stop
    }
    for (;;) {
        const void* hit =
            search < p.size ? std::memchr(p.data + search, '\n', p.size - search) : nullptr;
        if (hit == nullptr) {
            return {p.data + start, p.size - start};
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - p.data);
        if (!p.crlf) {
            return {p.data + start, at - start};
        }
        if (at > start && p.data[at - 1] == '\r') {
            return {p.data + start, at - 1 - start};
        }
        search = at + 1;
    }
}

bool TextSource::IsLineAt(std::uint64_t position, std::string_view line,
                          bool foreign) const noexcept {
    const Part& p = segments_[PartOf(position)];
    const auto start = static_cast<std::size_t>(position - p.base);
    const std::size_t n = line.size();
    if (start > p.size || p.size - start < n) {
        return false;
    }
    const char* at = p.data + start;
    if (!source_detail::SameBytes(at, line.data(), n)) {
        return false;
    }
    // A line looked up from another list (a set operation) may hold this
    // text's line end, and would then match the start of two lines here.
    if (foreign && n != 0 && std::memchr(line.data(), '\n', n) != nullptr) {
        if (!p.crlf || line.find("\r\n") != std::string_view::npos) {
            return false;
        }
    }
    // The line there must end right after these bytes.
    const std::size_t rest = p.size - start - n;
    if (rest == 0) {
        return true;
    }
    if (!p.crlf) {
        return at[n] == '\n';
    }
    return rest >= 2 && at[n] == '\r' && at[n + 1] == '\n';
}

}  // namespace brisk::hash_dedupe
