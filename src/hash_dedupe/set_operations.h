// The set operations and the extra outputs of a run, over a built
// DistinctTable (distinct_table.h):
//
//   - lists to exclude (-x) and to intersect with (--intersect), streamed in
//     chunks and looked up in the table, never entered: a list of any size
//     costs one chunk of memory, and the table stays the size of the input's
//     distinct lines;
//   - the removed occurrences (-D), by a second pass over the input's lines;
//   - the count before each line (-c), as uniq -c prints it;
//   - the order by count (--by-count).
//
// The marks byte of each entry carries the set operations: its low 7 bits
// count the intersect lists, taken in their order, that hold the line (list
// k moves a line from k to k + 1 only, so a line missing from one list
// stays behind for good), and its top bit says that an exclude list holds
// it. The intersect lists are therefore marked first, the exclude lists
// after; a line is written when its marks equal the number of intersect
// lists exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source/byte_source.h"
#include "hash_dedupe/dedupe.h"
#include "hash_dedupe/distinct_table.h"
#include "hash_dedupe/line_source.h"
#include "hash_dedupe/workers.h"
#include "word_output/line_writer.h"

namespace brisk::hash_dedupe {

inline constexpr std::uint8_t kExcludedMark = 0x80;
// The most intersect lists the marks can count.
inline constexpr std::size_t kMaxIntersectLists = 127;

// True when a line with these marks is written, given the number of
// intersect lists of the run.
inline bool IsKept(std::uint8_t marks, std::size_t intersectLists) noexcept {
    return marks == intersectLists;
}

// A list read from a file or standard input ("-") in chunks of whole lines,
// each cut at the list's own line end: the one given, or the one its first LF
// shows (DetectLineEnd). The last chunk holds a last line without line end,
// if any. Throws brisk::ReadError naming the path.
class ListReader {
  public:
    // A chunk is cut at the last line end within about this many bytes; a
    // line longer than that makes its chunk longer. 16 MiB is 64 of the
    // source's blocks, work for every worker, at a small cost in memory.
    static constexpr std::size_t kChunkBytes = std::size_t{16} << 20;

    // The list is read through input::OpenByteSource: decompressed unless
    // `source.raw`.
    ListReader(const std::string& path, std::optional<LineEnd> lineEnd,
               std::size_t chunkBytes = kChunkBytes, const input::SourceOptions& source = {});
    ~ListReader();
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    // The next chunk of whole lines; false at the end of the list. The view
    // lasts until the next call.
    bool Next(std::string_view& chunk);
    // Known once Next has returned a chunk (LF for a list without any LF).
    LineEnd line_end() const noexcept { return line_end_.value_or(LineEnd::Lf); }
    std::uint64_t Lines() const noexcept { return lines_; }
    void CountLines(std::uint64_t n) noexcept { lines_ += n; }

  private:
    // Reads more bytes after the kept ones; false at the end of the input.
    bool Fill();
    // Where the last whole line of the buffer ends (after its line end), or
    // 0 when there is none yet.
    std::size_t LastLineEnd() const noexcept;

    std::string path_;
    std::unique_ptr<input::ByteSource> source_;
    std::optional<LineEnd> line_end_;
    std::string buffer_;
    std::size_t begin_ = 0;  // the kept bytes: buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::size_t chunk_bytes_;
    bool eof_ = false;
    bool grow_ = false;  // the buffer doubles at the next call
    std::uint64_t lines_ = 0;
};

// Calls f(line) for every line of the list, the lines of each chunk spread
// over the workers (no order).
template <class F>
void ForEachListLine(Workers& workers, ListReader& list, F&& f) {
    std::string_view chunk;
    while (list.Next(chunk)) {
        const TextSource source({Segment{chunk, list.line_end(), false}});
        std::atomic<std::uint64_t> lines{0};
        workers.ForEachIndex(source.BlockCount(), [&](std::size_t block) {
            lines.fetch_add(
                source.ForEachLine(block, [&](std::uint64_t, std::string_view line) { f(line); }),
                std::memory_order_relaxed);
        });
        list.CountLines(lines.load());
    }
}

// Moves every distinct line of the table that the list holds from
// `listsBefore` intersect lists to listsBefore + 1. Call for the intersect
// lists in order, before any exclude list, after table.EnableMarks().
template <class Table>
void MarkIntersection(Workers& workers, Table& table, ListReader& list, std::uint8_t listsBefore) {
    ForEachListLine(workers, list, [&](std::string_view line) {
        if (const auto slot = table.Find(line)) {
            table.ReplaceMarks(*slot, listsBefore, static_cast<std::uint8_t>(listsBefore + 1));
        }
    });
}

// Marks every distinct line of the table that the list holds as excluded.
template <class Table>
void MarkExclusion(Workers& workers, Table& table, ListReader& list) {
    ForEachListLine(workers, list, [&](std::string_view line) {
        if (const auto slot = table.Find(line)) {
            table.AddMarks(*slot, kExcludedMark);
        }
    });
}

// Writes every removed occurrence to `out`, in input order, each followed by
// out's line end: each line of the source that is not the first occurrence
// of a kept line (kept(marks)). Call before the table is collected. Blocks
// are gathered a few per worker at a time and written in order. Returns the
// number of lines written.
template <class Source, class Table, class Kept>
std::uint64_t WriteRemovedOccurrences(Workers& workers, const Source& source, const Table& table,
                                      const Kept& kept, LineWriter& out) {
    const std::string_view end = LineEndBytes(out.line_end());
    const std::size_t blocks = source.BlockCount();
    const std::size_t round = 2 * std::size_t{workers.Count()};
    std::vector<std::string> buffers(round);
    std::vector<std::uint64_t> counts(round);
    std::uint64_t written = 0;
    for (std::size_t first = 0; first < blocks; first += round) {
        const std::size_t n = std::min(round, blocks - first);
        workers.ForEachIndex(n, [&](std::size_t k) {
            std::string& buffer = buffers[k];
            buffer.clear();
            counts[k] = 0;
            source.ForEachLine(first + k, [&](std::uint64_t position, std::string_view line) {
                const auto slot = table.Find(line);
                if (!slot) {
                    throw std::logic_error("a line of the input is missing from its table");
                }
                if (table.FirstPosition(*slot) != position && kept(table.MarksOf(*slot))) {
                    buffer.append(line);
                    buffer.append(end);
                    ++counts[k];
                }
            });
        });
        for (std::size_t k = 0; k < n; ++k) {
            out.WriteBytes(buffers[k]);
            written += counts[k];
        }
    }
    return written;
}

// The output format of -c: the count right-aligned in 7 columns (wider when
// it needs more), a space, the line, the line end; as uniq -c prints it.
class CountAndLine {
  public:
    explicit CountAndLine(LineEnd end) : end_(LineEndBytes(end)) {}
    void operator()(std::string& out, std::string_view line, const DistinctEntry& e) const {
        char digits[24];
        const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, e.count);
        const auto width = static_cast<std::size_t>(stop - digits);
        if (width < kWidth) {
            out.append(kWidth - width, ' ');
        }
        out.append(digits, width);
        out.push_back(' ');
        out.append(line);
        out.append(end_);
    }

  private:
    static constexpr std::size_t kWidth = 7;
    std::string_view end_;
};

// Orders a counted list that is in order of first occurrence by count,
// highest first; equal counts keep their order, so ties stay in order of
// first occurrence. Sorted in slices on the workers, then merged pairwise.
void SortByCount(Workers& workers, DistinctList& list);

// What a run with set operations does besides removing duplicates.
struct SetOptions {
    std::vector<std::string> exclude;    // lists whose lines are not written
    std::vector<std::string> intersect;  // lists that every written line is in
    // The line end of those lists; nullopt: each list's own (ListReader).
    std::optional<LineEnd> listLineEnd;
    input::SourceOptions listSource;   // how the lists are read (decompressed or raw)
    LineWriter* duplicates = nullptr;  // receives every removed occurrence
    bool count = false;                // each line preceded by its count
    bool byCount = false;              // most frequent first (else `order`)
    Order order = Order::Codes;
    const RankTable* ranks = &kCodePageRanks;  // the order of Order::Codes
    HashFunction hash = nullptr;               // tests: nullptr is HashLine
};

struct SetResult {
    std::uint64_t lines = 0;       // lines of the input
    std::uint64_t distinct = 0;    // distinct lines of the input
    std::uint64_t unique = 0;      // lines written
    std::uint64_t duplicates = 0;  // lines written to SetOptions::duplicates
    double buildSeconds = 0;       // cutting, hashing, the lists
    double collectSeconds = 0;     // gathering and sorting
    double writeSeconds = 0;       // the removed occurrences and the output
};

// A whole in-memory run with the set operations: the table of the source's
// lines (counted when counts are asked for), the intersect lists, then the
// exclude lists, the removed occurrences, then the kept lines in their order
// to `out`. Throws brisk::ReadError for a list, what the writers throw,
// std::bad_alloc, std::invalid_argument for more than kMaxIntersectLists
// intersect lists.
template <class Source>
SetResult DedupeWithSets(Workers& workers, const Source& source, const SetOptions& o,
                         LineWriter& out) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    if (o.intersect.size() > kMaxIntersectLists) {
        throw std::invalid_argument("more than " + std::to_string(kMaxIntersectLists) +
                                    " lists to intersect with");
    }
    SetResult r;
    const auto t0 = Clock::now();
    DistinctList list;
    {
        TableOptions tableOptions;
        tableOptions.counts = o.count || o.byCount;
        tableOptions.hash = o.hash;
        tableOptions.ranks = o.ranks;
        DistinctTable<Source> table(source, tableOptions);
        table.Build(workers);
        r.lines = table.Lines();
        r.distinct = table.Distinct();
        const std::size_t lists = o.intersect.size();
        if (lists > 0 || !o.exclude.empty()) {
            table.EnableMarks();
        }
        for (std::size_t k = 0; k < lists; ++k) {
            ListReader reader(o.intersect[k], o.listLineEnd, ListReader::kChunkBytes, o.listSource);
            MarkIntersection(workers, table, reader, static_cast<std::uint8_t>(k));
        }
        for (const std::string& path : o.exclude) {
            ListReader reader(path, o.listLineEnd, ListReader::kChunkBytes, o.listSource);
            MarkExclusion(workers, table, reader);
        }
        const auto kept = [lists](std::uint8_t marks) { return IsKept(marks, lists); };
        const auto t1 = Clock::now();
        r.buildSeconds = seconds(t0, t1);
        if (o.duplicates != nullptr) {
            r.duplicates = WriteRemovedOccurrences(workers, source, table, kept, *o.duplicates);
        }
        const auto t2 = Clock::now();
        r.writeSeconds = seconds(t1, t2);
        typename DistinctTable<Source>::Keep keep;
        if (lists > 0 || !o.exclude.empty()) {
            keep = [kept](std::uint64_t, std::uint64_t, std::uint8_t marks) { return kept(marks); };
        }
        list = table.Collect(workers, o.byCount ? Order::FirstOccurrence : o.order, keep);
        if (o.byCount) {
            SortByCount(workers, list);
        }
        r.collectSeconds = seconds(t2, Clock::now());
    }
    const auto t3 = Clock::now();
    if (o.count) {
        WriteList(workers, source, list, out, CountAndLine(out.line_end()));
    } else {
        WriteList(workers, source, list, out);
    }
    r.unique = list.Size();
    r.writeSeconds += seconds(t3, Clock::now());
    return r;
}

}  // namespace brisk::hash_dedupe
