/*
 * Translates the parsed options into the streaming engine's settings, hands the run to
 * stream::Deduplicate and words its timings as one line. StreamEngineTakes tells whether a run
 * belongs here, RunStreamEngine performs it, and StreamTimings needs only the figures that come
 * back. The openers, writers, callback and progress state pass through unchanged. Nothing is kept
 * between calls, and no option is rejected here.
 */
#include "cli/fast_engine.h"

#include <cstdio>

#include "cli/run_limits.h"
#include "stream_dedupe/memory_limit.h"
#include "stream_dedupe/spill_runs.h"

namespace brisk::cli {

// The window option alone keeps a run from this engine; no other option is looked at.
bool StreamEngineTakes(const Options& o) noexcept {
    return !o.window;
}

stream::RunFigures RunStreamEngine(const Options& o, std::uint64_t limit,
                                   const stream::BlockReader::Opener& open,
                                   const stream::BlockReader::Opener& openList, LineWriter& out,
                                   LineWriter* duplicates,
                                   const std::function<void(LineEnd)>& lineEndKnown,
                                   stream::ProgressState* progress) {
    stream::RunSettings s;
    // In these chains of choices the last branch takes whatever is not named before it: an order
    // other than KeepOrder and ByCount becomes Codes, a line end not listed becomes Auto. A new
    // enumerator would fall there silently.
    s.order = o.order == Order::KeepOrder ? stream::OutputOrder::Input
              : o.order == Order::ByCount ? stream::OutputOrder::ByCount
                                          : stream::OutputOrder::Codes;
    s.countPrefix = o.count;
    // Only the address is handed over, so the ranks must live until Deduplicate returns.
    s.ranks = &o.ranks();
    s.threads = ThreadCount(o);
    // A limit below the engine's smallest, 0 included, is raised to it rather than refused.
    s.memoryLimit = std::max(limit, stream::kSmallestLimit);
    s.eol = o.eol == EolMode::CrLf  ? stream::Eol::CrLf
            : o.eol == EolMode::Lf  ? stream::Eol::Lf
            : o.eol == EolMode::Any ? stream::Eol::Any
            : o.eol == EolMode::Nul ? stream::Eol::Nul
                                    : stream::Eol::Auto;
    stream::LineRules& r = s.rules;
    r.change = o.caseChange == CaseChange::Lower   ? stream::LineRules::Change::Lower
               : o.caseChange == CaseChange::Upper ? stream::LineRules::Change::Upper
                                                   : stream::LineRules::Change::None;
    // A length not given becomes the end of the range, 0 or UINT64_MAX, so that side drops no
    // line.
    r.minLength = o.minLength.value_or(0);
    r.maxLength = o.maxLength.value_or(UINT64_MAX);
    r.foldCase = o.ignoreCase;
    r.hex = o.hex;
    r.keep = o.keep == Keep::Repeated ? stream::LineRules::Keep::Repeated
             : o.keep == Keep::Unique ? stream::LineRules::Keep::Unique
                                      : stream::LineRules::Keep::All;
    s.tempFolder = stream::ResolveTempFolder(o.tempDir.value_or(""));
    // The two counts tell how the index of openList divides: with 2 lists to intersect and 3 to
    // exclude, 0 and 1 are the first kind and 2 to 4 the second.
    s.intersectLists = o.intersect.size();
    s.excludeLists = o.exclude.size();
    s.openList = openList;
    // Copied after s.eol is settled, so the lists are cut by the same rule as the inputs.
    s.listEol = s.eol;
    s.duplicates = duplicates;
    return stream::Deduplicate(o.inputs.size(), open, s, out, lineEndKnown, progress);
}

// Spilling happens within the table phase, so its time is taken out of "split" and shown by
// itself: 4.0 s of table with 1.5 s of spilling print as split 2.500 s and spill 1.500 s.
std::string StreamTimings(const stream::RunFigures& f) {
    char line[512];
    // split: cutting, hashing and entering the lines; sort: ordering the
    // distinct lines; write: writing them (merging the spilled runs).
    int n = std::snprintf(
        line, sizeof line, "Timings: read %.3f s, split %.3f s, sort %.3f s, write %.3f s",
        f.readSeconds, f.tableSeconds - f.spillSeconds, f.orderSeconds, f.writeSeconds);
    // snprintf returns the length it wanted, not the length it stored, so a longer format must
    // still fit the 512 bytes.
    std::string text(line, static_cast<std::size_t>(n));
    if (f.spills > 0) {
        n = std::snprintf(line, sizeof line,
                          " (spill %.3f s, %llu partitions, %llu runs, %s on disk, %u threads)",
                          f.spillSeconds, static_cast<unsigned long long>(f.partitions),
                          static_cast<unsigned long long>(f.spills),
                          stream::FormatBytes(f.diskPeak).c_str(), f.threads);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text + "\n";
}

}  // namespace brisk::cli
