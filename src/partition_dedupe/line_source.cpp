/*
 * Fills the buffer that lines are cut from, and reads a bounded start of an input into one text.
 * In the cutting loop ReadMore appends up to a block after the unfinished line, and Carry then
 * moves what is left uncut to the front; used_ marks the end of the valid bytes throughout.
 * ReadUpTo works apart from that buffer: it collects pieces from a descriptor or byte source and
 * joins them at the end.
 */
#include "partition_dedupe/line_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "word_input/large_array.h"
#include "word_input/mod_general.h"

namespace brisk::partition {

void LineSource::Carry(const char* from, std::size_t size) {
    // Room for the unfinished line and a whole read block after it.
    const std::size_t wanted = size + kReadBlock;
    if (buffer_.size() < wanted) {
        // Doubling keeps a long line from causing a new mapping at every block: 3 MiB carried over
        // wants 4 MiB, so 2 MiB doubles once.
        std::size_t capacity = std::max(buffer_.size(), kReadBlock * 2);
        while (capacity < wanted) {
            capacity *= 2;
        }
        MappedBytes grown(capacity);
        // The copy must come before the assignment below, which unmaps the old buffer that `from`
        // may point into.
        if (size > 0) {
            std::memcpy(grown.data(), from, size);
        }
        buffer_ = std::move(grown);
    } else if (size > 0 && from != buffer_.data()) {
        // Source and target can overlap within the buffer, hence memmove.
        std::memmove(buffer_.data(), from, size);
    }
    used_ = size;
}

std::size_t LineSource::ReadMore(Input& input) {
    // Also makes the first mapping, as the buffer starts out empty.
    if (buffer_.size() < used_ + kReadBlock) {
        Carry(buffer_.data(), used_);
    }
    std::size_t want = kReadBlock;
    if (input.end) {
        // The inner min keeps the subtraction from wrapping should at_ lie past the end. With 300
        // bytes left in the range, want is 300; at its end it is 0, which the caller takes as the
        // end of the input.
        want = static_cast<std::size_t>(
            std::min<std::uint64_t>(want, *input.end - std::min(*input.end, at_)));
        if (want == 0) {
            return 0;
        }
    }
    if (input.source) {
        const std::size_t n = input.source->Read(buffer_.data() + used_, want);
        used_ += n;
        return n;
    }
    while (true) {
        const ssize_t n =
            input.end ? ::pread(input.fd, buffer_.data() + used_, want, static_cast<off_t>(at_))
                      : ::read(input.fd, buffer_.data() + used_, want);
        if (n >= 0) {
            // pread does not move the descriptor's own offset, so at_ has to advance by exactly
            // what was returned, short reads included.
            at_ += static_cast<std::uint64_t>(n);
        }
        if (n >= 0) {
            used_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        // An interrupted call has taken no bytes, so it is repeated unchanged.
        if (errno != EINTR) {
            throw ReadError(input.name, std::system_category().message(errno));
        }
    }
}

}  // namespace brisk::partition

namespace brisk::partition {

void LineSource::OpenInput(Input& input) {
    if (input.open_as) {
        input.source = input::OpenByteSource(input.path, *input.open_as);
        return;
    }
    const int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ReadError(input.name, std::system_category().message(errno));
    }
    input.fd = fd;
}

// Cut calls this only for an input it opened itself; a descriptor or source handed in stays open.
void LineSource::CloseInput(Input& input) {
    if (input.source) {
        input.source.reset();
        return;
    }
    ::close(input.fd);
    input.fd = -1;
}

namespace {

// Reads up to `limit` bytes with read(into, size) -> bytes (0 at the end),
// in pieces, then joined once: the text is never copied while it grows, so
// the peak is the text and one piece.
constexpr std::size_t kLargestPiece = std::size_t{64} << 20;

template <class ReadSome>
std::shared_ptr<Text> ReadPieces(ReadSome&& readSome, std::uint64_t limit, bool& complete) {
    struct Piece {
        LargeArray<char> bytes;
        std::size_t size;
    };
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
    std::size_t lastUsed = 0;
    // Set only by a read that returns 0. An input that ends exactly at the limit is therefore
    // reported as not complete.
    complete = false;
    while (total < limit) {
        // A piece is filled up before the next is added, so only the last can be partly used,
        // which the join relies on. A 5 MiB stream gets pieces of 1, 2 and 4 MiB, the last holding
        // 2 MiB.
        if (pieces.empty() || lastUsed == pieces.back().size) {
            // Pieces double up to kLargestPiece: a long stream takes few of
            // them, large ones in the kernel's huge pages (large_array.h),
            // so that its bytes are not faulted in 4 KiB at a time.
            const std::size_t size =
                pieces.empty() ? kReadBlock : std::min(kLargestPiece, 2 * pieces.back().size);
            pieces.push_back(Piece{MakeLargeArray<char>(size), size});
            lastUsed = 0;
        }
        Piece& piece = pieces.back();
        // Never asks for more than the limit leaves, so the bytes after it stay unread for whoever
        // reads on.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - lastUsed, limit - total));
        const std::size_t n = readSome(piece.bytes.get() + lastUsed, want);
        if (n == 0) {
            complete = true;
            break;
        }
        lastUsed += n;
        total += n;
    }
    auto text = std::make_shared<Text>(static_cast<std::size_t>(total));
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t n = i + 1 == pieces.size() ? lastUsed : pieces[i].size;
        if (n > 0) {
            std::memcpy(text->data() + at, pieces[i].bytes.get(), n);
        }
        at += n;
        pieces[i].bytes.reset();
    }
    return text;
}

}  // namespace

std::shared_ptr<Text> ReadUpTo(int fd, const std::string& name, std::uint64_t limit,
                               bool& complete) {
    return ReadPieces(
        [&](char* into, std::size_t size) -> std::size_t {
            for (;;) {
                const ssize_t n = ::read(fd, into, size);
                if (n >= 0) {
                    return static_cast<std::size_t>(n);
                }
                if (errno != EINTR) {
                    throw ReadError(name, std::system_category().message(errno));
                }
            }
        },
        limit, complete);
}

// A return of 0 from Read is taken as the end of the source.
std::shared_ptr<Text> ReadUpTo(input::ByteSource& source, std::uint64_t limit, bool& complete) {
    return ReadPieces([&](char* into, std::size_t size) { return source.Read(into, size); }, limit,
                      complete);
}

}  // namespace brisk::partition
