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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
};

// Opens an input: "-" is standard input (left open when the source ends).
// Throws ReadError naming the path when it cannot be opened.
std::unique_ptr<ByteSource> OpenByteSource(const std::string& path, const SourceOptions& options);

// A source over a descriptor that is already open (standard input, a pipe
// end, a file). `owned`: the source closes it when destroyed.
std::unique_ptr<ByteSource> SourceFromDescriptor(int fd, std::string name, bool owned);

}  // namespace brisk::input
