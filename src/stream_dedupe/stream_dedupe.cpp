/*
 * Carries out one run: an engine built for this call alone does all the work, and the figures it
 * returns are the result.
 */
#include "stream_dedupe/stream_dedupe.h"

#include <cstdint>
#include <functional>
#include <string>

#include "stream_dedupe/engine.h"

namespace brisk::stream {

// The shift rounds down to whole MiB: 3000000 bytes read as 2, fewer than 1048576 as 0.
ListsTooLargeError::ListsTooLargeError(std::uint64_t limit)
    : std::runtime_error(
          "the lists of --exclude and --intersect hold more than half of the "
          "memory limit (" +
          std::to_string(limit >> 20) + " MiB); give more with --memory") {}

RunFigures Deduplicate(std::size_t inputs, const BlockReader::Opener& open,
                       const RunSettings& settings, LineWriter& out,
                       const std::function<void(LineEnd)>& lineEndKnown, ProgressState* progress) {
    detail::Engine engine(settings, out, lineEndKnown, progress);
    return engine.Run(inputs, open);
}

}  // namespace brisk::stream
