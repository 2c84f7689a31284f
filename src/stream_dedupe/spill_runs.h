// The spill stage: runs of distinct lines in one nameless temporary file.
// A run is a sequence of records (line_table.h's layout): a partition of the
// table as it was when it spilled (its records in position order), or the
// combined lines of some partitions in the output's order. It is written
// once and read back once (a sorted run by several readers, each from one of
// its samples); the space of a run read through once is punched out of the
// file.
//
// Runs may be written side by side from several threads: each write takes
// its own stretch of the file's end.
//
// The file is created only when the first run is written, with O_TMPFILE,
// so that it has no name at any time and vanishes with the process however
// the process ends, SIGKILL included. Where the file system cannot do that,
// it is created under a unique name (O_EXCL, mode 0600) and unlinked at
// once, with the termination signals held back in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream_dedupe/line_table.h"

namespace brisk::stream {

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

// A run's bytes lie in extents of the file, in order: runs written at once
// (the removed occurrences beside a spill, say) take turns at its end.
// A sorted run keeps samples, a record every so many bytes with the place
// in the run where it starts, so that a reader can start near any record.
struct SpillRun {
    struct Extent {
        std::uint64_t offset;
        std::uint64_t bytes;
    };
    struct Sample {
        std::uint64_t at;    // of the record, in the run's bytes
        std::string record;  // its bytes
    };
    std::vector<Extent> extents;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::vector<Sample> samples;

    // Appends `piece`, a run written after this one, as if one writer had
    // written both.
    void Append(SpillRun&& piece);
};

class SpillFile {
  public:
    explicit SpillFile(std::string folder) : folder_(std::move(folder)) {}
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Creates the file, if not yet done. Any thread.
    void Open();
    // Takes the next `size` bytes at the end of the file, for WriteAt, and
    // returns where they start. Any thread.
    std::uint64_t Reserve(std::uint64_t size);
    // Writes bytes into reserved space. Any thread.
    void WriteAt(std::uint64_t offset, const char* data, std::size_t size);
    // Appends bytes at the end of the file; returns where they start.
    std::uint64_t Append(const char* data, std::size_t size) {
        const std::uint64_t at = Reserve(size);
        WriteAt(at, data, size);
        return at;
    }
    // Reads `size` bytes at `offset`. Any thread.
    void ReadAt(std::uint64_t offset, char* data, std::size_t size) const;
    // Gives the space of bytes that are no longer needed back to the file
    // system. Any thread.
    void Release(std::uint64_t offset, std::uint64_t bytes) noexcept;

    std::uint64_t PeakBytes() const noexcept { return peak_.load(std::memory_order_relaxed); }
    const std::string& folder() const noexcept { return folder_; }

  private:
    [[noreturn]] void Fail(int error) const;

    std::string folder_;
    std::once_flag opened_;
    // Writes and holes one at a time: the file system takes the file's lock
    // for each anyway (ext4: the inode's), and its waiters spin on it.
    std::mutex writing_;
    int fd_ = -1;
    int openError_ = 0;
    std::atomic<std::uint64_t> end_{0};
    std::atomic<std::uint64_t> live_{0};
    std::atomic<std::uint64_t> peak_{0};
};

// Writes one run at the end of the file through a buffer; with
// `sampleEvery`, keeps a sample of the first record at or past every
// multiple of that many bytes (and of the first record).
class RunWriter {
  public:
    RunWriter(SpillFile& file, std::size_t bufferBytes, std::uint64_t sampleEvery = 0);
    void Add(const char* record, std::size_t size);
    void Add(const Record& r) { Add(r.data(), r.Size()); }
    SpillRun Finish();
    std::size_t HeldBytes() const noexcept { return buffer_.capacity(); }

  private:
    void Flush();
    SpillFile& file_;
    SpillRun run_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t sampleEvery_;
    std::uint64_t nextSample_ = 0;
};

// Reads one run from its start, or from `from` (the start of one of its
// records), through a buffer (grown for a record longer than it). A reader
// from the start releases the run's space as it goes, unless told not to
// (other readers read the same run).
class RunReader {
  public:
    RunReader(SpillFile& file, const SpillRun& run, const RecordLayout& layout,
              std::size_t bufferBytes, std::uint64_t from = 0, bool release = true);
    // The current record; valid until Next. Only while !Done().
    const Record& Current() const noexcept { return current_; }
    bool Done() const noexcept { return done_; }
    void Next();
    std::size_t HeldBytes() const noexcept { return buffer_.capacity(); }

  private:
    // Makes at least `size` bytes from at_ buffered; false at the run's end.
    bool Ensure(std::size_t size);
    // Reads or releases the run's bytes [from, from + size).
    void ReadRange(std::uint64_t from, char* data, std::size_t size) const;
    void ReleaseRange(std::uint64_t from, std::uint64_t size) noexcept;
    SpillFile* file_;
    std::vector<SpillRun::Extent> extents_;
    std::uint64_t bytes_;  // of the run from its start
    RecordLayout layout_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;  // run bytes moved into the buffer
    std::uint64_t released_ = 0;
    Record current_;
    bool release_;
    bool done_ = false;
};

}  // namespace brisk::stream
