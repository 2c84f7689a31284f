/*
 * Cuts text in memory into a WordList of offsets and lengths. Each Segment brings its own line
 * end, so differently ended stretches can share one Text. CutSegments walks them twice through
 * ForEachLine, to count and then to store, because the list is created at its final size.
 */
#include "cli/inputs.h"

#include <cstring>
#include <limits>

namespace brisk::cli {

std::optional<LineEnd> DetectLineEnd(std::string_view bytes) noexcept {
    const std::size_t at = bytes.find('\n');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // The first LF decides for the whole: "a\r\nb\n" is CrLf. at > 0 keeps a leading LF from
    // reading before the start.
    return at > 0 && bytes[at - 1] == '\r' ? LineEnd::CrLf : LineEnd::Lf;
}

namespace {

// Calls cut(offset, length) for each line of the segment, in order.
template <class Cut>
void ForEachLine(const char* base, const Segment& s, Cut&& cut) {
    const char* const begin = base + s.offset;
    const char* const end = begin + s.size;
    const std::size_t endSize = s.lineEnd == LineEnd::CrLf ? 2 : 1;
    const char* line = begin;
    if (s.size == 0) {
        return;
    }
    for (const char* p = begin;;) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (found == nullptr) {
            break;
        }
        const char* lf = static_cast<const char*>(found);
        p = lf + 1;
        // `p` moves on while `line` stays, so "a\nb\r\nc" gives (0,3) and (5,1). The test lf ==
        // line keeps a CR just before the segment from being taken as part of its first line end.
        if (endSize == 2 && (lf == line || lf[-1] != '\r')) {
            continue;  // a lone LF stays inside a CR LF line
        }
        cut(static_cast<std::uint64_t>(line - base),
            static_cast<std::uint64_t>(lf + 1 - endSize - line));
        line = p;
    }
    // Text after the last line end is a line of its own. When the text ends exactly there, only
    // the flag adds an empty one: "a\n" then gives (0,1) and (2,0).
    if (line != end || s.finalEndBeginsEmptyLine) {
        cut(static_cast<std::uint64_t>(line - base), static_cast<std::uint64_t>(end - line));
    }
}

}  // namespace

WordList CutSegments(const std::shared_ptr<const Text>& text, const std::vector<Segment>& segments) {
    const char* base = text->data();
    std::uint64_t count = 0;
    for (const Segment& s : segments) {
        ForEachLine(base, s, [&](std::uint64_t, std::uint64_t) { ++count; });
    }
    // Lines are numbered with a signed 32-bit index, so too many are refused before the list is
    // allocated.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw TooManyLinesError(count);
    }
    WordList words(text, static_cast<std::size_t>(count));
    // Runs on across the segments; both passes cut alike, so it ends at `count`.
    std::int32_t i = 0;
    for (const Segment& s : segments) {
        ForEachLine(base, s, [&](std::uint64_t offset, std::uint64_t length) {
            words.SetPiece(i++, offset, length);
        });
    }
    return words;
}

}  // namespace brisk::cli
