/*
 * Keeps runs of records in one temporary file that has no name. RunWriter gathers records in a
 * buffer and notes where each flushed block lands as an extent of its run; positions in a run
 * count its own bytes, and RunReader maps them back to file offsets through the extents. SpillFile
 * is opened once, hands out space by atomic counters and can punch holes where a run has been
 * read. Failures to open, read or write the file surface as TempFolderError.
 */
#include "stream_dedupe/spill_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace brisk::stream {

namespace {

// Punching a hole takes the file's lock (ext4: the inode's), which every
// write and every other hole waits for: readers on many threads give space
// back a few MiB at a time.
constexpr std::uint64_t kReleaseAtLeast = std::uint64_t{4} << 20;

std::string Reason(int error) {
    return std::system_category().message(error);
}

// Opens a nameless file in `folder`, or a named one unlinked at once.
int OpenNameless(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // Kernels and file systems without O_TMPFILE answer one of these; every
    // other error (ENOENT, EACCES, EROFS, ENOSPC, ENOTDIR) is the folder's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return -1;
    }
    std::string name = (folder.ends_with('/') ? folder : folder + "/") + "brisk-dedupe.XXXXXX";
    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&held, signal);
    }
    // A signal that ended the process between mkostemp and unlink would leave the named file
    // behind, so these four are held in this thread until the name is gone.
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    const int error = errno;
    if (fd >= 0) {
        ::unlink(name.c_str());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

}  // namespace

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

TempFolderError::TempFolderError(std::string folder, std::string reason)
    : std::runtime_error(folder + ": " + reason),
      folder_(std::move(folder)),
      reason_(std::move(reason)) {}

// Sample positions shift by the old length, so `bytes` must grow last: a sample at 40, appended to
// a run of 100 bytes, lands at 140. Extents that meet in the file merge into one.
void SpillRun::Append(SpillRun&& piece) {
    for (Sample& s : piece.samples) {
        s.at += bytes;
        samples.push_back(std::move(s));
    }
    for (const Extent& e : piece.extents) {
        if (!extents.empty() && extents.back().offset + extents.back().bytes == e.offset) {
            extents.back().bytes += e.bytes;
        } else {
            extents.push_back(e);
        }
    }
    bytes += piece.bytes;
    records += piece.records;
}

SpillFile::~SpillFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SpillFile::Fail(int error) const {
    throw TempFolderError(folder_, Reason(error));
}

void SpillFile::Open() {
    // Threads that arrive during the open wait here, then read a settled fd_ and openError_. The
    // error is stored because Fail may run later, on another thread.
    std::call_once(opened_, [&] {
        fd_ = OpenNameless(folder_);
        openError_ = fd_ < 0 ? errno : 0;
    });
    if (fd_ < 0) {
        // A failed open is not tried again: every caller sees its error.
        Fail(openError_);
    }
}

std::uint64_t SpillFile::Reserve(std::uint64_t size) {
    Open();
    const std::uint64_t at = end_.fetch_add(size, std::memory_order_relaxed);
    const std::uint64_t live = live_.fetch_add(size, std::memory_order_relaxed) + size;
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads `peak`, so the loop ends once this value is stored or another
    // thread has stored one at least as high.
    while (live > peak && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return at;
}

void SpillFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
    const std::lock_guard<std::mutex> lock(writing_);
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes sets no errno; it is reported as a full disk rather than tried
        // forever.
        if (n <= 0) {
            Fail(n < 0 ? errno : ENOSPC);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

// Takes no lock, as pread carries its own offset and leaves the shared file position alone. A file
// that ends too early gives EIO, not a short result.
void SpillFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) const {
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::pread(fd_, data, size, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Fail(n < 0 ? errno : EIO);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

void SpillFile::Release(std::uint64_t offset, std::uint64_t bytes) noexcept {
    if (bytes == 0 || fd_ < 0) {
        return;
    }
    // Best effort: a file system that cannot punch holes keeps the bytes.
    const std::lock_guard<std::mutex> lock(writing_);
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(bytes));
    // The subtraction stops at 0: releasing 150 bytes with 100 live leaves 0 instead of wrapping
    // round.
    std::uint64_t live = live_.load(std::memory_order_relaxed);
    while (!live_.compare_exchange_weak(live, live - std::min(live, bytes),
                                        std::memory_order_relaxed)) {
    }
}

RunWriter::RunWriter(SpillFile& file, std::size_t bufferBytes, std::uint64_t sampleEvery)
    : file_(file), sampleEvery_(sampleEvery) {
    // Never empty: with a buffer of 0 bytes Add would flush and copy nothing without end.
    buffer_.resize(std::max<std::size_t>(bufferBytes, 4096));
}

void RunWriter::Flush() {
    const std::uint64_t at = file_.Append(buffer_.data(), used_);
    if (!run_.extents.empty() && run_.extents.back().offset + run_.extents.back().bytes == at) {
        run_.extents.back().bytes += used_;
    } else {
        run_.extents.push_back({at, used_});
    }
    run_.bytes += used_;
    used_ = 0;
}

void RunWriter::Add(const char* record, std::size_t size) {
    ++run_.records;
    // Samples sit at record starts and count the bytes still in the buffer. With sampleEvery_ 1000
    // and records of 300 bytes, a sample at 0 is followed by one at 1200, then 2400.
    if (sampleEvery_ != 0 && run_.bytes + used_ >= nextSample_) {
        run_.samples.push_back({run_.bytes + used_, std::string(record, size)});
        nextSample_ = run_.bytes + used_ + sampleEvery_;
    }
    while (size > 0) {
        if (used_ == buffer_.size()) {
            Flush();
        }
        const std::size_t n = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, record, n);
        used_ += n;
        record += n;
        size -= n;
    }
}

SpillRun RunWriter::Finish() {
    if (used_ > 0) {
        Flush();
    }
    buffer_ = {};
    return std::move(run_);
}

// `from` is a position in the run and must be the start of a record, as a sample's `at` is. Only a
// reader that starts at 0 releases space. On return the first record is current, or the end is
// reached.
RunReader::RunReader(SpillFile& file, const SpillRun& run, const RecordLayout& layout,
                     std::size_t bufferBytes, std::uint64_t from, bool release)
    : file_(&file),
      extents_(run.extents),
      bytes_(run.bytes),
      layout_(layout),
      consumed_(from),
      released_(from),
      release_(release && from == 0) {
    buffer_.resize(std::max<std::size_t>(bufferBytes, 64));
    Next();
}

// Makes `size` unread bytes contiguous at at_, or returns false when the run has fewer left. With
// 10 unread bytes in a buffer of 64, asking for 30 moves the 10 to the front and reads up to 54
// more. Pointers into the buffer do not survive this.
bool RunReader::Ensure(std::size_t size) {
    if (end_ - at_ >= size) {
        return true;
    }
    if (bytes_ - consumed_ + (end_ - at_) < size) {
        return false;
    }
    // What is read is released, in large pieces: the file keeps little more
    // than what is still to read.
    if (consumed_ - released_ >= kReleaseAtLeast) {
        ReleaseRange(released_, consumed_ - released_);
        released_ = consumed_;
    }
    std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    if (buffer_.size() < size) {
        buffer_.resize(size);
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer_.size() - end_, bytes_ - consumed_));
    ReadRange(consumed_, buffer_.data() + end_, n);
    consumed_ += n;
    end_ += n;
    return end_ - at_ >= size;
}

// With extents of 100 and 50 bytes, 20 bytes from position 90 are the last 10 of the first extent
// and the first 10 of the second.
void RunReader::ReadRange(std::uint64_t from, char* data, std::size_t size) const {
    std::uint64_t start = 0;  // of the extent, in the run
    for (const SpillRun::Extent& e : extents_) {
        if (size == 0) {
            return;
        }
        if (from < start + e.bytes) {
            const std::uint64_t within = from - start;
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, e.bytes - within));
            file_->ReadAt(e.offset + within, data, n);
            data += n;
            size -= n;
            from += n;
        }
        start += e.bytes;
    }
}

void RunReader::ReleaseRange(std::uint64_t from, std::uint64_t size) noexcept {
    if (!release_) {
        return;
    }
    std::uint64_t start = 0;
    for (const SpillRun::Extent& e : extents_) {
        if (size == 0) {
            return;
        }
        if (from < start + e.bytes) {
            const std::uint64_t within = from - start;
            const std::uint64_t n = std::min(size, e.bytes - within);
            file_->Release(e.offset + within, n);
            size -= n;
            from += n;
        }
        start += e.bytes;
    }
}

void RunReader::Next() {
    // The size is read from the buffer, so this must come before Ensure moves the bytes. Once
    // done_ is set the buffer is gone and current_ must not be read.
    if (!done_ && current_.data() != nullptr) {
        at_ += current_.Size();
    }
    const std::uint64_t remaining = bytes_ - consumed_ + (end_ - at_);
    if (remaining == 0) {
        done_ = true;
        ReleaseRange(released_, bytes_ - released_);
        released_ = bytes_;
        buffer_ = {};
        return;
    }
    // The head, count and position, then the whole record.
    Ensure(static_cast<std::size_t>(std::min<std::uint64_t>(kMostRecordPrefix, remaining)));
    std::size_t prefix = 0;
    std::uint64_t n = 0;
    // A length beyond the rest of the run is refused before it enters the sum below, which it
    // could overflow.
    if (!ReadRecordPrefix(buffer_.data() + at_, end_ - at_, layout_, prefix, n) || n > remaining) {
        throw TempFolderError(file_->folder(), "a temporary run is damaged");
    }
    std::size_t size = prefix + static_cast<std::size_t>(n);
    if (layout_.written) {
        // The written form's varint (its length + 1, or 0), then its bytes.
        const std::uint64_t left = bytes_ - consumed_ + (end_ - at_);
        // Ten bytes hold any 64-bit varint at 7 bits each; the last record of a run may have fewer
        // after it, so no more than what is left is asked for.
        if (!Ensure(static_cast<std::size_t>(std::min<std::uint64_t>(size + 10, left)))) {
            throw TempFolderError(file_->folder(), "a temporary run is damaged");
        }
        std::uint64_t w = 0;
        unsigned shift = 0;
        std::size_t p = at_ + size;
        for (;;) {
            const auto b = static_cast<unsigned char>(buffer_[p++]);
            w |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) {
                break;
            }
            shift += 7;
        }
        // `size` now spans the whole record: w of 0 or 1 adds no bytes after the varint, w of 6
        // adds 5.
        size = (p - at_) + static_cast<std::size_t>(w == 0 ? 0 : w - 1);
    }
    if (!Ensure(size)) {
        throw TempFolderError(file_->folder(), "a temporary run is damaged");
    }
    // Set after the last Ensure, which may move or reallocate the buffer; the record is valid
    // until the following call of Next.
    current_ = Record(buffer_.data() + at_, layout_);
}

}  // namespace brisk::stream
