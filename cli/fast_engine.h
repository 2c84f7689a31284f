// The run of brisk-dedupe on its own engine (src/hash_dedupe): every core,
// duplicates found by hashing, the same output and figures as the window's
// engine for the same cutting.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hash_dedupe/line_source.h"
#include "word_input/collation.h"
#include "word_output/line_writer.h"

namespace brisk::cli {

struct FastRun {
    std::uint64_t lines = 0;
    std::uint64_t unique = 0;
    double buildSeconds = 0;    // cutting and hashing
    double collectSeconds = 0;  // gathering and sorting the distinct lines
    double writeSeconds = 0;
};

// Writes the distinct lines of the inputs (read as one list, in order) to
// `out`, without committing it, alphabetised through `ranks` unless
// keepOrder. threads 0 means every processor the process may run on.
FastRun RunFastEngine(const std::vector<hash_dedupe::Segment>& inputs, bool keepOrder,
                      const RankTable& ranks, unsigned threads, LineWriter& out);

}  // namespace brisk::cli
