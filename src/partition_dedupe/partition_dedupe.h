// Duplicate removal for lists larger than the memory a run may use.
//
// The inputs are read once and each line is written, with its 64-bit line
// number, to one of P partitions of a temporary file, chosen by the line's
// hash: equal lines always meet in the same partition. Each partition is
// then deduplicated in memory on its own (several at once, one per thread),
// keeping each distinct line's first line number and its count, and its
// distinct lines are written back in the output's order: by first line
// number, by a rank table's order (collation.h), or most frequent first. A k-way
// merge of those runs gives the output, byte for byte the output of the
// in-memory run, with the same figures.
//
// Memory: the limit covers the read buffer, the partitions' write buffers,
// each thread's table (line bytes, entries, hash slots) and buffers, and the
// merge's read buffers; a partition whose distinct lines outgrow its share is
// split again by another hash. Outside the limit: a line longer than a read
// block is held whole, and the output writer's own buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "partition_dedupe/block_store.h"
#include "partition_dedupe/line_source.h"
#include "stream_dedupe/progress_state.h"
#include "word_input/code_page.h"

namespace brisk::partition {

enum class OutputOrder {
    Input,    // first occurrences, in input order
    Codes,    // the order of Settings::ranks: byte order, or the code page's
    ByCount,  // most frequent first, equal counts in input order
};

struct Settings {
    std::uint64_t memory_limit = 0;  // bytes
    std::string temp_folder;         // resolved already (ResolveTempFolder)
    unsigned threads = 1;            // 1 starts no thread
    OutputOrder order = OutputOrder::Codes;
    const RankTable* ranks = &kCodePageRanks;  // the order of OutputOrder::Codes
    Eol eol = Eol::Auto;
    // A regular file is read in byte ranges by several threads at once when
    // each range would hold at least this many bytes (tests make it small).
    std::uint64_t min_range_bytes = std::uint64_t{16} << 20;
};

// The phase and how far it has come, for a progress display on another
// thread, as the streaming engine reports it.
using ProgressState = stream::ProgressState;

// Receives the output, one distinct line at a time, with its number of
// occurrences.
class LineSink {
  public:
    virtual void Line(std::string_view line, std::uint64_t count) = 0;

  protected:
    ~LineSink() = default;
};

// What a run did, for --timings and the benchmarks.
struct RunStats {
    std::uint64_t lines = 0;
    std::uint64_t unique = 0;
    std::uint64_t partitions = 0;  // of the first spread
    std::uint64_t splits = 0;      // partitions spread again because they outgrew their share
    std::uint64_t disk_peak = 0;   // bytes of the temporary file at its largest
    std::uint64_t runs = 0;        // runs of distinct lines written by the partitions
    unsigned merge_passes = 0;     // passes over the runs before the last (too many to buffer)
    unsigned threads = 0;
    std::uint64_t spread_jobs = 0;   // inputs and byte ranges of inputs read, each by one thread
    double spread_seconds = 0;       // reading the inputs into the partitions
    double deduplicate_seconds = 0;  // the partitions' tables and runs
    double merge_seconds = 0;        // the k-way merge into the output
};

// The smallest limit accepted: below it the fixed buffers alone would not fit.
inline constexpr std::uint64_t kMinimumLimit = std::uint64_t{1} << 20;

class PartitionedRun {
  public:
    // Creates the temporary file. Throws TempFolderError (the folder is
    // missing, not a folder, or not writable).
    explicit PartitionedRun(Settings settings, ProgressState* progress = nullptr);
    ~PartitionedRun();
    PartitionedRun(const PartitionedRun&) = delete;
    PartitionedRun& operator=(const PartitionedRun&) = delete;

    // Reads every input once, in order, and spreads its lines; calls
    // `afterFirst` with the first input's line end once it is cut (to open
    // the output before the other inputs are read). Refuses at once when the
    // folder has plainly too little space for the known inputs. Throws
    // brisk::ReadError, TempFolderError, std::bad_alloc, and what
    // `afterFirst` throws.
    void Spread(std::vector<Input>& inputs, const std::function<void(FoundEnd)>& afterFirst = {});

    // The line end of the first input (None when it held no LF).
    FoundEnd first_line_end() const noexcept { return first_end_; }
    std::uint64_t lines() const noexcept { return stats_.lines; }

    // Deduplicates every partition and writes the distinct lines to `sink`.
    // Throws TempFolderError, std::bad_alloc, and what `sink` throws.
    void Finish(LineSink& sink);

    const RunStats& stats() const noexcept { return stats_; }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    FoundEnd first_end_ = FoundEnd::None;
    RunStats stats_;
};

}  // namespace brisk::partition
