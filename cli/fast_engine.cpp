#include "cli/fast_engine.h"

#include "hash_dedupe/dedupe.h"
#include "hash_dedupe/workers.h"

namespace brisk::cli {

FastRun RunFastEngine(const std::vector<hash_dedupe::Segment>& inputs, bool keepOrder,
                      const RankTable& ranks, unsigned threads, LineWriter& out) {
    hash_dedupe::Workers workers(threads);
    const hash_dedupe::TextSource source(inputs);
    hash_dedupe::TableOptions options;
    options.ranks = &ranks;
    const hash_dedupe::DedupeResult r = hash_dedupe::Dedupe(
        workers, source,
        keepOrder ? hash_dedupe::Order::FirstOccurrence : hash_dedupe::Order::Codes, out, options);
    return FastRun{r.lines, r.unique, r.buildSeconds, r.collectSeconds, r.writeSeconds};
}

}  // namespace brisk::cli
