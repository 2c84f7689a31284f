/*
 * Keeps byte chains in one unnamed temporary file and turns each system error into a
 * TempFolderError that carries the folder. ChainWriter fills a buffer and flushes it into a newly
 * allocated block; ChainReader finds each block again by dividing its position in the chain by the
 * block size. The mutex covers just the free list and the block counter, while file transfers run
 * outside it at explicit offsets.
 */
#include "partition_dedupe/block_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "partition_dedupe/memory_limit.h"

namespace brisk::partition {

namespace {

std::string Reason(int error) {
    return std::system_category().message(error);
}

// Opens a nameless file in `folder`, or a named one unlinked at once.
int OpenNameless(const std::string& folder) {
    // With O_TMPFILE, O_EXCL also forbids giving the file a name later through linkat.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // Kernels and file systems without O_TMPFILE answer one of these; every
    // other error (ENOENT, EACCES, EROFS, ENOSPC, ENOTDIR) is the folder's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return -1;
    }
    // mkostemp replaces the X's in this string, so the unlink below gets the name that was really
    // created.
    std::string name = (folder.ends_with('/') ? folder : folder + "/") + "brisk-dedupe.XXXXXX";
    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&held, signal);
    }
    // A termination signal that arrives before the unlink stays pending until the old mask is
    // restored, when the name is already gone.
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    // Saved because the calls that follow may overwrite errno, which the constructor reads after a
    // failure.
    const int error = errno;
    if (fd >= 0) {
        ::unlink(name.c_str());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

// Moves all `size` bytes at `offset` with `io` (pread or pwrite) through
// interruptions and short transfers: 0, or the error, or `atNothing` when a
// transfer moved nothing.
template <class Byte, class Io>
int Transfer(int fd, Byte* data, std::size_t size, off_t offset, int atNothing, Io io) {
    while (size > 0) {
        const ssize_t n = io(fd, data, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // Retrying a transfer that moves nothing could loop forever, so the caller names the error
        // it stands for.
        if (n == 0) {
            return atNothing;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

}  // namespace

TempFolderError::TempFolderError(std::string folder, std::string reason)
    : std::runtime_error(folder + ": " + reason),
      folder_(std::move(folder)),
      reason_(std::move(reason)) {}

std::string ResolveTempFolder(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') {
        return tmpdir;
    }
    return "/tmp";
}

void CheckFreeSpace(const std::string& folder, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        throw TempFolderError(folder, Reason(errno));
    }
    // f_bavail counts units of f_frsize bytes. Nothing is reserved here, so a later write can
    // still fail with ENOSPC.
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (free < needed) {
        throw TempFolderError(
            folder, "not enough free space for the temporary files: " + FormatBytes(needed) +
                        " needed, " + FormatBytes(free) + " free");
    }
}

BlockStore::BlockStore(std::string folder, std::size_t blockSize)
    : folder_(std::move(folder)), block_size_(blockSize) {
    fd_ = OpenNameless(folder_);
    // The destructor does not run when a constructor throws, and there is no descriptor to close
    // in this case.
    if (fd_ < 0) {
        Fail(errno);
    }
}

BlockStore::~BlockStore() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void BlockStore::Fail(int error) const {
    throw TempFolderError(folder_, Reason(error));
}

std::uint64_t BlockStore::Allocate() {
    const std::lock_guard lock(mutex_);
    // The block released last is reused first: after releasing 3 and 7, the next calls give 7,
    // then 3. The file's range grows only when the list is empty.
    if (!free_.empty()) {
        const std::uint64_t block = free_.back();
        free_.pop_back();
        return block;
    }
    return next_++;
}

void BlockStore::Release(const std::vector<std::uint64_t>& blocks) {
    // Nothing checks for duplicates: a block given back twice would be handed to two chains, which
    // would overwrite each other.
    const std::lock_guard lock(mutex_);
    free_.insert(free_.end(), blocks.begin(), blocks.end());
}

void BlockStore::Write(std::uint64_t block, const char* data, std::size_t size) {
    // Needs no lock, since pwrite leaves the shared file position alone and different blocks cover
    // separate ranges. With blocks of 1000 bytes, block 3 starts at 3000.
    const int error = Transfer(
        fd_, data, size, static_cast<off_t>(block * block_size_), ENOSPC,
        [](int fd, const char* p, std::size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
    if (error != 0) {
        Fail(error);
    }
}

void BlockStore::Read(std::uint64_t block, std::size_t within, char* data, std::size_t size) {
    // Shorter than what was written (EIO): the file was damaged.
    const int error =
        Transfer(fd_, data, size, static_cast<off_t>(block * block_size_ + within), EIO,
                 [](int fd, char* p, std::size_t n, off_t at) { return ::pread(fd, p, n, at); });
    if (error != 0) {
        Fail(error);
    }
}

std::uint64_t BlockStore::peak_bytes() const {
    const std::lock_guard lock(mutex_);
    // next_ does not go down on release, so this is a high-water mark, counted in whole blocks
    // even where the last one is partly filled.
    return next_ * block_size_;
}

void ChainWriter::Flush() {
    const std::uint64_t block = store_->Allocate();
    store_->Write(block, buffer_.data(), used_);
    // The chain lists the block only once its write has succeeded. Append flushes full buffers and
    // Finish the remainder, which gives the reader its fixed block positions.
    chain_->blocks.push_back(block);
    chain_->bytes += used_;
    used_ = 0;
}

bool ChainReader::Fill() {
    // Keeps what is left at the front and tops the buffer up from the chain.
    const std::size_t left = end_ - at_;
    // The two ranges may overlap, which memmove allows and memcpy does not.
    if (left > 0 && at_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + at_, left);
    }
    at_ = 0;
    end_ = left;
    const std::size_t blockSize = store_->block_size();
    bool any = false;
    // With blocks of 100, a chain of 230 bytes, 150 consumed and an empty buffer of 64, the first
    // pass reads 50 bytes from block 1 at offset 50, and the second reads 14 from the start of
    // block 2.
    while (end_ < buffer_.size() && consumed_ < chain_->bytes) {
        const std::uint64_t index = consumed_ / blockSize;
        const std::size_t within = static_cast<std::size_t>(consumed_ % blockSize);
        const std::uint64_t blockEnd =
            std::min<std::uint64_t>((index + 1) * blockSize, chain_->bytes);
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(blockEnd - consumed_, buffer_.size() - end_));
        store_->Read(chain_->blocks[index], within, buffer_.data() + end_, n);
        end_ += n;
        consumed_ += n;
        any = true;
    }
    return any;
}

bool ChainReader::ReadSlowly(char* data, std::size_t size) {
    // The chain may end cleanly only here, before the first byte; running dry inside the loop is
    // an error. The loop also serves reads larger than the buffer, piece by piece.
    if (at_ == end_ && consumed_ == chain_->bytes) {
        return false;
    }
    while (size > 0) {
        if (at_ == end_ && !Fill()) {
            throw TempFolderError(store_->folder(), Reason(EIO));
        }
        const std::size_t n = std::min(size, end_ - at_);
        std::memcpy(data, buffer_.data() + at_, n);
        at_ += n;
        data += n;
        size -= n;
    }
    return true;
}

bool ChainReader::ReadVarintSlowly(std::uint64_t& value) {
    // Ten bytes hold any 64-bit value at 7 bits each. The result of Fill is ignored because the
    // bytes already buffered may be the chain's last, complete number.
    if (end_ - at_ < 10) {
        Fill();
    }
    if (at_ == end_) {
        return false;
    }
    std::uint64_t v = 0;
    unsigned shift = 0;
    while (true) {
        if (at_ == end_) {
            throw TempFolderError(store_->folder(), Reason(EIO));
        }
        const auto b = static_cast<unsigned char>(buffer_.data()[at_++]);
        // The low group comes first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            break;
        }
        shift += 7;
    }
    value = v;
    return true;
}

}  // namespace brisk::partition
