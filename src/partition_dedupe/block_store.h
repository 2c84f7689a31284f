// The temporary storage of a partitioned run: one nameless file in the
// temporary folder, cut into blocks of a fixed size. A partition, or the
// result of one, is a chain of blocks written once and read back in order;
// blocks of chains that are done are reused, so the disk holds little more
// than the data still needed.
//
// The file is created with O_TMPFILE, so that it has no name at any time and
// vanishes with the process however the process ends, SIGKILL included.
// Where the file system cannot do that, it is created under a unique name
// (O_EXCL, mode 0600) and unlinked at once, with the termination signals held
// back in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "partition_dedupe/mapped_bytes.h"

namespace brisk::partition {

// The temporary folder cannot be used: missing, not a folder, not writable,
// full, or failing. what() is "<folder>: <reason>".
class TempFolderError : public std::runtime_error {
  public:
    TempFolderError(std::string folder, std::string reason);
    const std::string& folder() const noexcept { return folder_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string folder_;
    std::string reason_;
};

// The temporary folder: `option` (-T) when not empty, else $TMPDIR when set
// and not empty, else /tmp.
std::string ResolveTempFolder(const std::string& option);

// Throws TempFolderError when `folder` has plainly less than `needed` bytes
// free for an unprivileged file (statvfs f_bavail).
void CheckFreeSpace(const std::string& folder, std::uint64_t needed);

class BlockStore {
  public:
    // Creates the file in `folder`. Throws TempFolderError.
    BlockStore(std::string folder, std::size_t blockSize);
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    std::size_t block_size() const noexcept { return block_size_; }
    const std::string& folder() const noexcept { return folder_; }

    // A free block, reused or new. Thread-safe.
    std::uint64_t Allocate();
    // Gives blocks back for reuse. Thread-safe.
    void Release(const std::vector<std::uint64_t>& blocks);

    // Writes `size` bytes (at most a block) at the start of `block`; reads
    // `size` bytes from `offset` within it. Thread-safe. Throw
    // TempFolderError.
    void Write(std::uint64_t block, const char* data, std::size_t size);
    void Read(std::uint64_t block, std::size_t offset, char* data, std::size_t size);

    // The largest size the file had: the disk space the run used.
    std::uint64_t peak_bytes() const;

  private:
    [[noreturn]] void Fail(int error) const;

    std::string folder_;
    std::size_t block_size_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> free_;
    std::uint64_t next_ = 0;  // blocks ever allocated
};

// A sequence of bytes stored in blocks.
struct Chain {
    std::vector<std::uint64_t> blocks;
    std::uint64_t bytes = 0;    // payload: every block full but the last
    std::uint64_t records = 0;  // set by the writer's user
};

// Appends to one chain through a buffer of one block (borrowed from `reuse`
// when given).
class ChainWriter {
  public:
    ChainWriter(BlockStore& store, Chain& chain, MappedBytes* reuse = nullptr)
        : store_(&store), chain_(&chain), buffer_(store.block_size(), reuse) {}

    void Append(const char* data, std::size_t size) {
        while (size > 0) {
            if (used_ == buffer_.size()) {
                Flush();
            }
            const std::size_t n = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
        }
    }
    void AppendVarint(std::uint64_t value) {
        char bytes[10];
        std::size_t n = 0;
        while (value >= 0x80) {
            bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        bytes[n++] = static_cast<char>(value);
        if (buffer_.size() - used_ >= n) [[likely]] {
            std::memcpy(buffer_.data() + used_, bytes, n);
            used_ += n;
        } else {
            Append(bytes, n);
        }
    }
    // Writes what is buffered; the writer may not be used afterwards.
    void Finish() {
        if (used_ > 0) {
            Flush();
        }
        buffer_.Reset();
    }

  private:
    void Flush();

    BlockStore* store_;
    Chain* chain_;
    ScratchBuffer buffer_;
    std::size_t used_ = 0;
};

// Reads one chain from its start, through a buffer of `bufferSize` bytes
// (borrowed from `reuse` when given).
class ChainReader {
  public:
    ChainReader(BlockStore& store, const Chain& chain, std::size_t bufferSize,
                MappedBytes* reuse = nullptr)
        : store_(&store), chain_(&chain), buffer_(std::max<std::size_t>(bufferSize, 16), reuse) {}

    // The bytes not yet read.
    std::uint64_t remaining() const noexcept { return chain_->bytes - consumed_ + (end_ - at_); }

    // Reads `size` bytes; false at the end of the chain (a partial read is
    // a damaged chain and throws).
    bool ReadExact(char* data, std::size_t size) {
        if (end_ - at_ >= size) [[likely]] {
            std::memcpy(data, buffer_.data() + at_, size);
            at_ += size;
            return true;
        }
        return ReadSlowly(data, size);
    }
    bool ReadVarint(std::uint64_t& value) {
        if (end_ - at_ >= 10) [[likely]] {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
            std::uint64_t v = 0;
            unsigned shift = 0;
            std::size_t n = 0;
            while (true) {
                const unsigned char b = p[n++];
                v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
                if (b < 0x80) {
                    break;
                }
                shift += 7;
            }
            at_ += n;
            value = v;
            return true;
        }
        return ReadVarintSlowly(value);
    }
    // A view of the next `size` bytes when they are buffered whole; valid
    // until the next read. Null otherwise (then use ReadExact).
    const char* TryView(std::size_t size) {
        if (end_ - at_ >= size) {
            const char* p = buffer_.data() + at_;
            at_ += size;
            return p;
        }
        return nullptr;
    }

    // Asks the processor for the buffered bytes after the next cache line.
    void Prefetch() const noexcept {
        if (at_ + 64 < end_) {
            __builtin_prefetch(buffer_.data() + at_ + 64);
        }
    }

  private:
    bool Fill();
    bool ReadSlowly(char* data, std::size_t size);
    bool ReadVarintSlowly(std::uint64_t& value);

    BlockStore* store_;
    const Chain* chain_;
    ScratchBuffer buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;  // chain bytes moved into the buffer so far
};

}  // namespace brisk::partition
