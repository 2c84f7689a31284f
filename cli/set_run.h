// The in-memory run of brisk-dedupe with the set operations and extra
// outputs: -x, --intersect, -D, -c and --by-count, on the hash engine
// (src/hash_dedupe/set_operations.h).
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "hash_dedupe/line_source.h"
#include "word_output/line_writer.h"

namespace brisk::cli {

// True when the options ask for more than the plain removal of duplicates.
bool NeedsSetRun(const Options& o) noexcept;

// True when they ask for what works on lists held in memory only (the lists
// to exclude and intersect with, the removed occurrences).
bool NeedsMemory(const Options& o) noexcept;

struct SetRunFigures {
    std::uint64_t lines = 0;
    std::uint64_t distinct = 0;  // distinct lines of the input
    std::uint64_t unique = 0;    // lines written
    double buildSeconds = 0;
    double collectSeconds = 0;
    double writeSeconds = 0;
};

// Writes the run of `o` over `inputs` to `out`, the removed occurrences to
// `duplicates` when it is given, committing neither. Throws brisk::ReadError
// (a list), brisk::OutputError, std::bad_alloc.
SetRunFigures RunSetEngine(const std::vector<hash_dedupe::Segment>& inputs, const Options& o,
                           LineWriter& out, LineWriter* duplicates);

}  // namespace brisk::cli
