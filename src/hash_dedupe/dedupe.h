// A whole in-memory run: the distinct lines of a line source, written in
// the order asked for through the atomic output writer.
//
//   Workers workers(threads);                      // workers.h; 1 starts no thread
//   TextSource source({Segment{text, LineEnd::Lf}}); // line_source.h
//   LineWriter out(path, LineEnd::Lf);
//   const DedupeResult r = Dedupe(workers, source, Order::Codes, out);
//   out.Commit();
//
// The pieces it is made of serve other runs too:
//   DistinctTable<Source> table(source, {.counts = true});   // distinct_table.h
//   table.Build(workers);              // lines and their first occurrences
//   ... table.Find(line), marks ...    // set operations against other lists
//   DistinctList list = table.Collect(workers, Order::FirstOccurrence, keep);
//   WriteList(workers, source, list, out, format);   // format may prefix a count
// and for the other pass over the lines, ForEachLineInOrder below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash_dedupe/distinct_table.h"
#include "hash_dedupe/line_source.h"
#include "hash_dedupe/workers.h"
#include "word_output/line_writer.h"

namespace brisk::hash_dedupe {

struct DedupeResult {
    std::uint64_t lines = 0;   // lines read
    std::uint64_t unique = 0;  // lines written
    // Seconds of the phases: cutting and hashing, collecting and sorting, writing.
    double buildSeconds = 0;
    double collectSeconds = 0;
    double writeSeconds = 0;
};

// The default format of an output line: the line, then the line end.
class LineAndEnd {
  public:
    explicit LineAndEnd(LineEnd end) : end_(LineEndBytes(end)) {}
    void operator()(std::string& out, std::string_view line, const DistinctEntry&) const {
        out.append(line);
        out.append(end_);
    }

  private:
    std::string_view end_;
};

// Output lines are formatted in chunks of this many, a few per worker at a
// time, and written in order.
inline constexpr std::size_t kFormatChunk = 16384;
// In the code order the lines lie anywhere in the text: each is asked for
// this many lines before its turn.
inline constexpr std::size_t kWriteAhead = 16;

// Writes the lines of `list` in its order: format(buffer, line, entry)
// appends what one line becomes (any thread may call it, for any entry).
template <class Source, class Format>
void WriteList(Workers& workers, const Source& source, const DistinctList& list, LineWriter& out,
               const Format& format) {
    const std::size_t n = list.Size();
    const std::size_t chunks = (n + kFormatChunk - 1) / kFormatChunk;
    const auto formatChunk = [&](std::size_t c, std::string& buffer) {
        buffer.clear();
        const std::size_t from = c * kFormatChunk;
        const std::size_t to = std::min(n, from + kFormatChunk);
        list.EnsureSorted(from, to);
        for (std::size_t i = from; i < to; ++i) {
            if (i + kWriteAhead < to) {
                __builtin_prefetch(source.AddressOf(list.Position(i + kWriteAhead)));
            }
            const DistinctEntry e = list[i];
            const std::uint64_t length = list.KnownLength(i);
            format(buffer,
                   length != DistinctList::kLengthUnknown
                       ? source.LineOfLength(e.position, static_cast<std::size_t>(length))
                       : source.LineAt(e.position),
                   e);
        }
    };
    if (workers.Count() == 1) {
        std::string buffer;
        for (std::size_t c = 0; c < chunks; ++c) {
            formatChunk(c, buffer);
            out.WriteBytes(buffer);
        }
        return;
    }
    // Every worker takes chunks in order and formats each into a ring of
    // buffers (sorting first what the list left unsorted of it); whoever
    // finds the next chunk to write ready takes the writer's turn and
    // writes it, and those after it that are ready. A worker waits only
    // when the ring is full: a chunk that is slow to sort holds up its
    // buffer's turn, not the other workers.
    // Each buffer is given room for a chunk of average lines at once: grown
    // by doubling, the buffers would leave their smaller blocks behind in
    // the threads' heaps.
    const std::size_t ring = 2 * std::size_t{workers.Count()};
    std::vector<std::string> buffers(ring);
    for (std::string& b : buffers) {
        b.reserve(kFormatChunk * 16);
    }
    const auto ready = std::make_unique<std::atomic<bool>[]>(ring);
    std::atomic<std::size_t> next{0};     // the next chunk to format
    std::atomic<std::size_t> written{0};  // chunks written; all of them once a worker failed
    std::atomic<bool> writing{false};     // a worker has the writer's turn
    std::atomic<bool> failed{false};
    workers.Run([&](unsigned) {
        try {
            for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
                for (;;) {
                    const std::size_t w = written.load(std::memory_order_acquire);
                    if (failed.load(std::memory_order_relaxed)) {
                        return;
                    }
                    if (c < w + ring) {
                        break;
                    }
                    written.wait(w, std::memory_order_acquire);
                }
                formatChunk(c, buffers[c % ring]);
                // Sequentially consistent, as the turn's: a chunk made ready
                // just as the writer lets go of its turn is seen by one of the two.
                ready[c % ring].store(true);
                while (!writing.exchange(true)) {
                    std::size_t w = written.load(std::memory_order_relaxed);
                    while (w < chunks && ready[w % ring].load()) {
                        ready[w % ring].store(false, std::memory_order_relaxed);
                        out.WriteBytes(buffers[w % ring]);
                        written.store(++w, std::memory_order_release);
                        written.notify_all();
                    }
                    writing.store(false);
                    if (w >= chunks || !ready[w % ring].load()) {
                        break;
                    }
                }
            }
        } catch (...) {
            // The others must not wait for buffers that are never written.
            failed.store(true);
            written.store(~std::size_t{0}, std::memory_order_release);
            written.notify_all();
            throw;
        }
    });
}

template <class Source>
void WriteList(Workers& workers, const Source& source, const DistinctList& list, LineWriter& out) {
    WriteList(workers, source, list, out, LineAndEnd(out.line_end()));
}

// Calls f(block, position, line) for every line of the source, blocks in
// parallel; within a block in line order. For a pass in strict line order
// (the removed occurrences, say), have f collect per block and write blocks
// in order, as WriteList does.
template <class Source, class F>
void ForEachLineInBlocks(Workers& workers, const Source& source, F&& f) {
    workers.ForEachIndex(source.BlockCount(), [&](std::size_t block) {
        source.ForEachLine(block, [&](std::uint64_t position, std::string_view line) {
            f(block, position, line);
        });
    });
}

template <class Source>
DedupeResult Dedupe(Workers& workers, const Source& source, Order order, LineWriter& out,
                    const TableOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    DedupeResult r;
    const auto t0 = Clock::now();
    DistinctList list;
    {
        DistinctTable<Source> table(source, options);
        table.Build(workers);
        r.lines = table.Lines();
        const auto t1 = Clock::now();
        r.buildSeconds = seconds(t0, t1);
        // The list's buckets are sorted as the writer comes to them.
        list = table.Collect(workers, order, {}, true);
        r.collectSeconds = seconds(t1, Clock::now());
    }
    const auto t2 = Clock::now();
    WriteList(workers, source, list, out);
    r.unique = list.Size();
    r.writeSeconds = seconds(t2, Clock::now());
    return r;
}

}  // namespace brisk::hash_dedupe
