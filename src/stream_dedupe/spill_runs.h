// The spill stage: runs of distinct lines in one nameless temporary file.
// A run is a sequence of records (line_table.h's layout), in the order of
// their lines through the rank table, or in output order for the last
// sort; it is written once, read back once, and its space punched out of
// the file once read.
//
// The file is created only when the first run is written, with O_TMPFILE,
// so that it has no name at any time and vanishes with the process however
// the process ends, SIGKILL included. Where the file system cannot do that,
// it is created under a unique name (O_EXCL, mode 0600) and unlinked at
// once, with the termination signals held back in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
struct SpillRun {
    struct Extent {
        std::uint64_t offset;
        std::uint64_t bytes;
    };
    std::vector<Extent> extents;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
};

class SpillFile {
  public:
    explicit SpillFile(std::string folder) : folder_(std::move(folder)) {}
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends bytes at the end of the file (creating it at first).
    void Append(const char* data, std::size_t size);
    std::uint64_t End() const noexcept { return end_; }
    // Reads `size` bytes at `offset`.
    void ReadAt(std::uint64_t offset, char* data, std::size_t size) const;
    // Gives the space of bytes that are no longer needed back to the file system.
    void Release(std::uint64_t offset, std::uint64_t bytes) noexcept;

    std::uint64_t PeakBytes() const noexcept { return peak_; }
    const std::string& folder() const noexcept { return folder_; }

  private:
    [[noreturn]] void Fail(int error) const;

    std::string folder_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
    std::uint64_t live_ = 0;
    std::uint64_t peak_ = 0;
};

// Writes one run at the end of the file through a buffer.
class RunWriter {
  public:
    RunWriter(SpillFile& file, std::size_t bufferBytes);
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
};

// Reads one run from its start through a buffer (grown for a record longer
// than it), releasing its space as it goes.
class RunReader {
  public:
    RunReader(SpillFile& file, const SpillRun& run, const RecordLayout& layout,
              std::size_t bufferBytes);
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
    SpillRun run_;
    RecordLayout layout_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;  // run bytes moved into the buffer
    std::uint64_t released_ = 0;
    std::uint64_t left_ = 0;  // records not yet read
    Record current_;
    bool done_ = false;
};

}  // namespace brisk::stream
