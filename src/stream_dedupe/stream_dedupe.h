// The command line's engine: the distinct lines of one or more inputs,
// streamed through once, in memory that follows the distinct lines, not the
// input.
//
//   read   block_reader.h   a thread reads the inputs into reused blocks
//   cut    line_ends.h      the workers cut and hash the blocks' lines
//   table  line_table.h     ... and enter them, partition by partition
//   spill  spill_runs.h     over the memory limit, the table goes to disk
//   order  output_order.h   the distinct lines sorted for the output
//   write  streamed_output.h  through the atomic LineWriter: at the end, or
//                           in input order each batch's new lines as soon as
//                           it is entered, until the table first spills
//
// Everything the run holds counts against the memory limit: the blocks, the
// cut lines' scratch, the table, the sort's items and scratch. The output
// and the figures are the same whatever the thread count, the memory limit
// and the timing: a partition sees its lines in position order, the sorts
// are total orders, and spilled lines are combined (lowest position, counts
// added) before they are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "stream_dedupe/block_reader.h"
#include "stream_dedupe/line_table.h"
#include "stream_dedupe/progress_state.h"
#include "word_input/collation.h"
#include "word_output/line_writer.h"

namespace brisk::stream {

enum class OutputOrder : std::uint8_t {
    Codes,    // ascending through the rank table (RunSettings::ranks)
    Input,    // first occurrences, in input order
    ByCount,  // most frequent first, equal counts in input order
};

// What becomes of the lines on their way (the command line's filters, the
// functions of line_filters.h), stage by stage:
//   cut     the line ends (RunSettings::eol: Any, Nul);
//   before the table: `change` rewrites the line (what is written and
//           compared), then a line outside [minLength, maxLength] (bytes, as
//           LengthOf counts them) is dropped: it is not counted at all;
//   key     `foldCase` and `hex` compare a line by another key than its
//           bytes: the first spelling met is the one written;
//   output  `keep` writes only the lines that occur more than once, or once.
// The lists of -x and --intersect go through the same cutting, change and
// key, but not the lengths: their lines are keys to match, and a folded key
// may be shorter or longer than the line it came from. -D writes each
// removed occurrence changed but as it was spelled, not its key.
// All at their defaults: every line as it is, at no cost.
struct LineRules {
    enum class Change : std::uint8_t { None, Lower, Upper };
    enum class Keep : std::uint8_t { All, Repeated, Unique };
    Change change = Change::None;
    std::uint64_t minLength = 0;
    std::uint64_t maxLength = UINT64_MAX;
    bool foldCase = false;  // -i: Unicode's simple case folding (ASCII for other lines)
    bool hex = false;       // --hex: a $HEX[...] line by the bytes it encodes
    Keep keep = Keep::All;

    bool Rewrites() const noexcept {
        return change != Change::None || minLength > 0 || maxLength != UINT64_MAX || Keyed();
    }
    bool Keyed() const noexcept { return foldCase || hex; }
};

// The smallest memory limit the command line gives a run: below it the
// fixed buffers alone would pass it, and every batch would spill. The
// engine takes any limit (tests spill at every batch).
inline constexpr std::uint64_t kSmallestLimit = std::uint64_t{1} << 20;

struct RunSettings {
    OutputOrder order = OutputOrder::Codes;
    bool countPrefix = false;  // each line after its count, as uniq -c prints it
    unsigned threads = 1;      // workers, the calling thread included
    std::uint64_t memoryLimit = std::uint64_t{1} << 30;
    Eol eol = Eol::Auto;
    std::string tempFolder;  // resolved; where the table spills
    // The alphabetised order (word_input/collation.h): byte order, or the
    // code page's.
    const RankTable* ranks = &kByteRanks;
    // -x and --intersect: lists opened by openList(i), the intersect lists
    // first (i < intersectLists), then the exclude lists, each cut by
    // listEol. A line is written when every intersect list holds it and no
    // exclude list does.
    std::size_t intersectLists = 0;
    std::size_t excludeLists = 0;
    BlockReader::Opener openList;
    Eol listEol = Eol::Auto;
    // -D: every removed occurrence of a written line goes here, in input
    // order, with the output's line end (set before the first is written).
    LineWriter* duplicates = nullptr;
    LineRules rules;
    std::size_t blockBytes = 0;  // 0: chosen from the limit (tests make it small)
    // The bytes of a record's position at first, widened as the inputs pass
    // them; 0: 4 (tests start narrower).
    std::uint8_t positionBytes = 0;
    // The table's bytes from which grown batches are pipelined; 0: 128 MiB
    // (tests pipeline small tables).
    std::uint64_t pipelineFrom = 0;
    HashFunction hash = nullptr;  // tests: null is HashLine
};

struct RunFigures {
    std::uint64_t lines = 0;
    std::uint64_t distinct = 0;    // distinct lines of the inputs
    std::uint64_t unique = 0;      // lines written
    std::uint64_t duplicates = 0;  // lines written to RunSettings::duplicates
    std::uint64_t dropped = 0;     // lines outside LineRules' lengths, not counted in `lines`
    unsigned threads = 0;
    std::uint64_t partitions = 0;  // of the table
    std::uint64_t spills = 0;      // times the table went to disk
    std::uint64_t splits = 0;      // spilled partitions split by more bits to be combined
    std::uint64_t groups = 0;      // groups of combined partitions written as sorted runs
    std::uint64_t diskPeak = 0;    // bytes of the temporary file at its largest
    std::uint64_t heldPeak = 0;    // the most bytes held at once, as counted for the limit
    std::uint64_t tablePeak = 0;   // the most bytes the table held
    double readSeconds = 0;        // waiting for the reader
    double tableSeconds = 0;       // cutting, hashing, entering
    double spillSeconds = 0;
    double orderSeconds = 0;
    double writeSeconds = 0;
};

// The distinct lines of the lists of -x and --intersect do not fit in
// their share of the memory limit (half of it).
class ListsTooLargeError : public std::runtime_error {
  public:
    explicit ListsTooLargeError(std::uint64_t limit);
};

// Reads inputs 0 .. inputs - 1 (opened by `open` in turn) as one list and
// writes the distinct lines to `out`, without committing it.
// `lineEndKnown` is called once, before anything is written, with the first
// input's line end (LF when it has no line end). Throws brisk::ReadError,
// LineTooLongError, ListsTooLargeError, brisk::OutputError, TempFolderError,
// std::bad_alloc.
RunFigures Deduplicate(std::size_t inputs, const BlockReader::Opener& open,
                       const RunSettings& settings, LineWriter& out,
                       const std::function<void(LineEnd)>& lineEndKnown,
                       ProgressState* progress = nullptr);

}  // namespace brisk::stream
