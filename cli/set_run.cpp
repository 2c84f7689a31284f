/*
 * Tells which options go beyond plain deduplication, and runs them in memory by translating the
 * command line's options into hash_dedupe::SetOptions for DedupeWithSets.
 */
#include "cli/set_run.h"

#include "cli/spill_run.h"
#include "hash_dedupe/set_operations.h"
#include "hash_dedupe/workers.h"

namespace brisk::cli {

bool NeedsSetRun(const Options& o) noexcept {
    return o.count || o.order == Order::ByCount || NeedsMemory(o);
}

// Counting and the order by count are left out because RunPartitioned handles them as well. The
// three options here are those that NotPartitioned refuses, so the two must change together.
bool NeedsMemory(const Options& o) noexcept {
    return !o.exclude.empty() || !o.intersect.empty() || o.duplicates.has_value();
}

SetRunFigures RunSetEngine(const std::vector<hash_dedupe::Segment>& inputs, const Options& o,
                           LineWriter& out, LineWriter* duplicates) {
    hash_dedupe::Workers workers(o.threads);
    const hash_dedupe::TextSource source(inputs);
    hash_dedupe::SetOptions s;
    s.exclude = o.exclude;
    s.intersect = o.intersect;
    s.listSource = SourceOptionsOf(o);
    // Any other mode leaves listLineEnd at its default.
    if (o.eol == EolMode::CrLf) {
        s.listLineEnd = LineEnd::CrLf;
    } else if (o.eol == EolMode::Lf) {
        s.listLineEnd = LineEnd::Lf;
    }
    s.duplicates = duplicates;
    s.count = o.count;
    s.byCount = o.order == Order::ByCount;
    // By count also takes Codes here; byCount above is what sets it apart.
    s.order = o.order == Order::KeepOrder ? hash_dedupe::Order::FirstOccurrence
                                          : hash_dedupe::Order::Codes;
    s.ranks = &o.ranks();
    const hash_dedupe::SetResult r = hash_dedupe::DedupeWithSets(workers, source, s, out);
    // Filled by position: the order must match the fields of SetRunFigures.
    return SetRunFigures{r.lines,        r.distinct,       r.unique,
                         r.buildSeconds, r.collectSeconds, r.writeSeconds};
}

}  // namespace brisk::cli
