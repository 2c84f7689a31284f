// The partitioned run of brisk-dedupe: whether a run fits in its memory
// limit, and the run over partitions on disk when it does not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "byte_source/byte_source.h"
#include "cli/options.h"
#include "partition_dedupe/partition_dedupe.h"
#include "word_input/text.h"
#include "word_output/line_writer.h"

namespace brisk::cli {

// The in-memory engine's peak resident memory for each byte of input, with
// a margin (measured: 1.54 on a list of 10M mostly distinct lines, 1.11 on
// one of heavy duplication; 1.85 and 1.99 with -c and --by-count, which
// count): a run is partitioned when its inputs times this pass the limit.
inline constexpr double kInMemoryPeakPerByte = 1.7;
inline constexpr double kInMemoryPeakPerByteCounted = 2.1;

// -m, or the default share of the memory available, within half of what
// RLIMIT_AS and RLIMIT_DATA leave the process to map.
std::uint64_t MemoryLimit(const Options& o);

// Half of the address space and data that the process's limits leave it
// (UINT64_MAX when neither is set), with room for `threads` stacks.
std::uint64_t AddressSpaceShare(unsigned threads);

// A compressed file's text is taken as this many times its size when the
// engine is chosen (gzip -1 and zstd -1 make word lists 2.7 times smaller,
// xz -1 5.3 times): the streaming engine spills what does not fit, so a
// guess that falls short costs time, never the result.
inline constexpr std::uint64_t kCompressedTextPerByte = 4;

// True when every input is a regular file and all of them would fit in the
// in-memory engine's share of the limit (a compressed one counted at
// kCompressedTextPerByte times its size).
bool FitsInMemoryAsFiles(const Options& o, std::uint64_t limit);

// -j, or the CPUs this process may run on.
unsigned ThreadCount(const Options& o);

// The decision, taken before the inputs are read: regular files count by
// their size; standard input, FIFOs and compressed files are read into
// memory (decompressed) until they end or pass what is left of the limit.
struct RunPlan {
    bool partitioned = false;
    // Per input: its whole text when it was read already (a stream that
    // ended in time), else null.
    std::vector<std::shared_ptr<const Text>> preRead;
    // When partitioned while a stream was being read: that input, its start
    // and the rest of it.
    std::size_t partial = SIZE_MAX;
    std::shared_ptr<const Text> partialStart;
    std::shared_ptr<input::ByteSource> partialSource;
};

// How the inputs and lists are read: decompressed unless --raw; xz's
// decoder on -j threads.
input::SourceOptions SourceOptionsOf(const Options& o);

// Throws brisk::ReadError (EBADF for standard input when
// `standardInputClosed`: it was closed when the program started).
RunPlan PlanRun(const Options& o, std::uint64_t limit, bool standardInputClosed);

struct PartitionedFigures {
    std::uint64_t lines = 0;
    std::uint64_t unique = 0;
    partition::RunStats stats;
    double spreadSeconds = 0;
    double finishSeconds = 0;
};

// The option of `o` that a partitioned run cannot act upon, or null.
const char* NotPartitioned(const Options& o);

// Runs `o` over partitions in the temporary folder (std::runtime_error when
// NotPartitioned names an option). `openOutput` is called
// once the first input's line end is known and returns the writer to use
// (the caller commits it). Throws brisk::ReadError, brisk::OutputError,
// partition::TempFolderError, std::bad_alloc.
PartitionedFigures RunPartitioned(const Options& o, std::uint64_t limit, RunPlan& plan,
                                  partition::ProgressState* progress,
                                  const std::function<LineWriter&(LineEnd)>& openOutput);

}  // namespace brisk::cli
