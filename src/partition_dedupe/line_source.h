// Streaming reader of the inputs of a partitioned run: cuts each input into
// lines by the command line's rules without ever holding more than one read
// block and the line being cut.
//
// Cutting rules, per input: with Eol::Auto the input is cut at CR LF when its
// first LF follows a CR, otherwise at LF; Eol::CrLf and Eol::Lf fix the
// choice. When cutting at CR LF, a lone LF stays inside its line; at LF, a
// CR before the LF stays in the line. A final line end ends the last line;
// a last line without one is still a line; an empty input has no lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_source/byte_source.h"
#include "hash_dedupe/line_source.h"
#include "partition_dedupe/mapped_bytes.h"
#include "word_input/text.h"

namespace brisk::partition {

enum class Eol { Auto, CrLf, Lf };

// The line end an input was cut at; None when it held no LF under Eol::Auto.
enum class FoundEnd { None, Lf, CrLf };

struct Input {
    std::string name;  // for messages: a path, or "-" for standard input
    // The start of the input already read into memory; released once cut.
    std::shared_ptr<const Text> buffered;
    int fd = -1;  // read after `buffered` until its end; -1: nothing more
    // In place of fd: an input open as a byte source (a stream whose start
    // was read already, a decompressed file), read after `buffered`.
    std::shared_ptr<input::ByteSource> source;
    // With `path`: opened as input::OpenByteSource(path, *open_as) when its
    // turn comes ("-" is standard input), so that a compressed file or stream
    // is read decompressed, instead of being read as its bytes are.
    std::optional<input::SourceOptions> open_as;
    // A file opened (and closed) only when its turn comes, as cat opens
    // them: a FIFO's writer may wait for the inputs before it. Read after
    // `buffered` when fd is -1.
    std::string path;
    std::optional<std::uint64_t> size;  // all its bytes, when known in advance
    // A byte range [begin, end) of the file at `path` instead of all of it,
    // read with pread(2) so that several ranges are read at once; `begin`
    // and `end` lie at line starts (or the file's end).
    std::uint64_t begin = 0;
    std::optional<std::uint64_t> end;
};

// Reads up to `limit` bytes of `fd` (fewer at its end); `complete` tells
// whether the end was reached. Throws brisk::ReadError naming `name`.
std::shared_ptr<Text> ReadUpTo(int fd, const std::string& name, std::uint64_t limit,
                               bool& complete);
// The same through a byte source (errors name source.Name()).
std::shared_ptr<Text> ReadUpTo(input::ByteSource& source, std::uint64_t limit, bool& complete);

// Reads are made this large.
inline constexpr std::size_t kReadBlock = std::size_t{1} << 20;

class LineSource {
  public:
    explicit LineSource(Eol eol) : eol_(eol) {}

    // Cuts `input` into lines, calling onLine(std::string_view) for each in
    // order and onRead(std::size_t bytes) as bytes are taken in. Throws
    // brisk::ReadError naming the input.
    template <class OnLine, class OnRead>
    FoundEnd Cut(Input& input, OnLine&& onLine, OnRead&& onRead);

    // The memory held between inputs: the read buffer, grown only by a
    // line longer than a read block.
    std::size_t buffer_bytes() const noexcept { return buffer_.size(); }

  private:
    // Cuts the lines of [p, p + n) that end in it (every line when
    // `atEnd`); returns the bytes taken, the start of the unfinished line.
    template <class OnLine>
    std::size_t CutRegion(const char* p, std::size_t n, bool atEnd, OnLine& onLine);
    // Moves the unfinished line to the front of the buffer, with room to read.
    void Carry(const char* from, std::size_t size);
    std::size_t ReadMore(Input& input);
    static void OpenInput(Input& input);
    static void CloseInput(Input& input);

    Eol eol_;
    FoundEnd found_ = FoundEnd::None;
    std::uint64_t at_ = 0;      // the next offset to read in a range
    std::size_t searched_ = 0;  // bytes of the unfinished line known to hold no line end
    MappedBytes buffer_;
    std::size_t used_ = 0;  // bytes of buffer_ holding the unfinished line and new data
};

template <class OnLine>
std::size_t LineSource::CutRegion(const char* p, std::size_t n, bool atEnd, OnLine& onLine) {
    std::size_t start = 0;
    std::size_t search = searched_;
    // The fast engine's search for line ends, 64 bytes a step: word-list
    // lines are too short for a library search per line to pay.
    hash_dedupe::source_detail::LineEnds<false> lfs(p, n);
    while (search < n) {
        const std::size_t i = lfs.Next(search);
        if (i == lfs.kNone) {
            break;
        }
        if (found_ == FoundEnd::None) {
            // The first LF of the input: everything before it is its first line.
            const bool afterCr = i > start && p[i - 1] == '\r';
            found_ = eol_ == Eol::CrLf ? FoundEnd::CrLf
                     : eol_ == Eol::Lf ? FoundEnd::Lf
                     : afterCr         ? FoundEnd::CrLf
                                       : FoundEnd::Lf;
        }
        if (found_ == FoundEnd::Lf) {
            onLine(std::string_view(p + start, i - start));
            start = i + 1;
        } else if (i > start && p[i - 1] == '\r') {
            onLine(std::string_view(p + start, i - 1 - start));
            start = i + 1;
        }
        search = i + 1;
    }
    if (atEnd) {
        if (start < n) {
            onLine(std::string_view(p + start, n - start));
        }
        searched_ = 0;
        return n;
    }
    // Every LF of the unfinished line has been seen (each a lone LF inside
    // a CR LF line): the next search starts after them.
    searched_ = n - start;
    return start;
}

template <class OnLine, class OnRead>
FoundEnd LineSource::Cut(Input& input, OnLine&& onLine, OnRead&& onRead) {
    found_ = FoundEnd::None;
    searched_ = 0;
    used_ = 0;
    if (input.buffered && !input.buffered->empty()) {
        const Text& text = *input.buffered;
        const bool atEnd = input.fd < 0 && !input.source && !input.open_as;
        const std::size_t taken = CutRegion(text.data(), text.size(), atEnd, onLine);
        onRead(text.size());
        Carry(text.data() + taken, text.size() - taken);
    }
    input.buffered.reset();
    const bool opened = input.fd < 0 && !input.source && !input.path.empty();
    if (opened) {
        OpenInput(input);
    }
    at_ = input.begin;
    if (input.fd >= 0 || input.source) {
        while (true) {
            const std::size_t got = ReadMore(input);
            onRead(got);
            const std::size_t taken = CutRegion(buffer_.data(), used_, got == 0, onLine);
            if (got == 0) {
                break;
            }
            Carry(buffer_.data() + taken, used_ - taken);
        }
    }
    used_ = 0;
    if (opened) {
        CloseInput(input);
    }
    // The first input's choice matters to the caller even when it held no LF.
    if (found_ == FoundEnd::None && eol_ != Eol::Auto) {
        found_ = eol_ == Eol::CrLf ? FoundEnd::CrLf : FoundEnd::Lf;
    }
    return found_;
}

}  // namespace brisk::partition
