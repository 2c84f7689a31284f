// The runs of brisk-dedupe on the command line's engine (src/stream_dedupe):
// the same output and figures as the window's engine for the same cutting.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "stream_dedupe/stream_dedupe.h"
#include "word_input/collation.h"
#include "word_output/line_writer.h"

namespace brisk::cli {

// True when the streaming engine takes the run of `o`.
bool StreamEngineTakes(const Options& o) noexcept;

// The run of `o` on the streaming engine: its inputs read through
// `open(i)`, the lists of --intersect and then --exclude through
// `openList(i)`, the distinct lines written to `out` and the removed
// occurrences to `duplicates` (neither committed), whose line end
// `lineEndKnown` sets before anything is written. Throws what
// stream::Deduplicate throws.
stream::RunFigures RunStreamEngine(const Options& o, std::uint64_t limit,
                                   const stream::BlockReader::Opener& open,
                                   const stream::BlockReader::Opener& openList, LineWriter& out,
                                   LineWriter* duplicates,
                                   const std::function<void(LineEnd)>& lineEndKnown,
                                   stream::ProgressState* progress);

// The --timings line of a streaming run.
std::string StreamTimings(const stream::RunFigures& f);

}  // namespace brisk::cli
