// The bytes of one input, read front to back into buffers the caller owns.
// The command line's engine reads every input through this interface and
// never holds a whole input: a regular file, standard input, a pipe or a
// FIFO is read the same way, block by block.
//
//   std::unique_ptr<ByteSource> in = OpenByteSource("list.txt", {});
//   for (std::size_t n; (n = in->Read(buffer, size)) != 0;) { ... }
//
// A regular file is read to the size it had when it was opened: bytes
// appended while the run reads it are not read, and a file that shrinks
// under the run is a ReadError ("file shrank while being read"), never a
// silently torn list. A pipe or FIFO is read until its writer closes it.
//
// A compressed input is recognised by its first bytes, never by its name,
// and read decompressed: gzip (concatenated members too), bzip2, xz, zstd
// and lz4 frames, from files and pipes alike, decoded on a thread of its own
// ahead of the reader (xz's blocks on several); and the one file of a tar
// archive (compressed or not), of a zip archive (from a pipe too) or of a 7z
// archive (from a regular file only: its index is at its end). A damaged or
// truncated stream is a ReadError naming the input. SourceOptions::raw reads
// the bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "word_input/mod_general.h"  // ReadError

namespace brisk::input {

class ByteSource {
  public:
    explicit ByteSource(std::string name) : name_(std::move(name)) {}
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    virtual ~ByteSource() = default;

    // Fills up to `size` bytes at `into` and returns how many; 0 only at the
    // end of the input (size > 0). Retries interrupted reads. Throws
    // ReadError naming Name() on a read error, a shrunk file or a damaged
    // stream. Not safe to call from two threads at once.
    virtual std::size_t Read(char* into, std::size_t size) = 0;

    // The number of bytes Read will give in all, where it is known before
    // reading (a regular file): for progress and for sizing buffers. Never
    // relied on for correctness.
    virtual std::optional<std::uint64_t> KnownSize() const noexcept = 0;

    // The input as messages name it: its path, or "-" for standard input.
    const std::string& Name() const noexcept { return name_; }

  private:
    std::string name_;
};

struct SourceOptions {
    // The bytes as they are, never decoded (no decompression).
    bool raw = false;
    // Threads a decoder may use where its format allows (xz's blocks); 0
    // means every processor the process may run on.
    unsigned threads = 0;
};

// What an input's first bytes show it to be.
enum class Encoding { None, Gzip, Bzip2, Xz, Zstd, Lz4, Zip, SevenZip, Tar };

// The bytes DetectEncoding needs to tell every encoding: a tar header (the
// others need 10 at most).
inline constexpr std::size_t kEncodingHeadBytes = 512;

// The encoding whose whole signature starts `head`; None for anything else,
// a head shorter than the signature included, so that a short text or a text
// line that starts like one ("BZh") is read as it is.
Encoding DetectEncoding(std::string_view head) noexcept;

// "gzip", "bzip2", "xz", "zstd", "lz4", "zip", "7z", "tar"; "plain" for None.
const char* EncodingName(Encoding encoding) noexcept;

// The encoding of the file at `path` from its first bytes, without reading
// further; None when it cannot be opened (the open that reads it reports
// that) and for "-", pipes and FIFOs, which a look would consume.
Encoding EncodingOfFile(const std::string& path);

// Opens an input: "-" is standard input (left open when the source ends).
// Unless options.raw, its first bytes are read at once (waiting for a pipe's
// writer) and a compressed input comes back as a source of its decompressed
// bytes. Throws ReadError naming the path when it cannot be opened.
std::unique_ptr<ByteSource> OpenByteSource(const std::string& path, const SourceOptions& options);

// A source over a descriptor that is already open (standard input, a pipe
// end, a file). `owned`: the source closes it when destroyed.
std::unique_ptr<ByteSource> SourceFromDescriptor(int fd, std::string name, bool owned);

}  // namespace brisk::input
