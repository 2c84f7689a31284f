// The command line of brisk-dedupe: its options, the help text and the
// version line. ParseArguments only reads and checks the arguments; it opens
// no file, so every field below is a plain value for the run to act upon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "word_input/code_page.h"

namespace brisk::cli {

// Where each input is cut into lines.
enum class EolMode {
    Auto,  // per input: CR LF when its first LF follows a CR, otherwise LF
    CrLf,
    Lf,
    Any,  // --eol=any: at LF, one CR before it dropped; LF written
    Nul,  // -z: at NUL, NUL written
};

// --lower, --upper.
enum class CaseChange { None, Lower, Upper };
// -d, -u: the lines written by their number of occurrences, as uniq's.
enum class Keep { All, Repeated, Unique };

// The order of alphabetised output.
enum class Collation {
    Bytes,     // byte order, as LC_ALL=C sort gives it (the default)
    CodePage,  // the window's: the binary order of the Windows-1252 codes (--collate=cp1252)
};

// The order of the written lines.
enum class Order {
    Sorted,     // ascending in the collation's order (the default)
    KeepOrder,  // first occurrences, in input order (-k)
    ByCount,    // most frequent first, equal counts in order of first occurrence
};

struct Options {
    // The inputs in order, read as one list; "-" is standard input. Never
    // empty after parsing: no FILE gives {"-"}; but with --files0-from it
    // is empty until ExpandLists (input_lists.h) reads the names.
    std::vector<std::string> inputs;
    // --files0-from: the file ("-": standard input) that names the inputs,
    // each name ended by a NUL.
    std::optional<std::string> files0From;
    // -o: the output file, written through the atomic writer; nullopt is
    // standard output ("-o -" too).
    std::optional<std::string> output;

    EolMode eol = EolMode::Auto;
    // --window: the window's run exactly (its engine, CR LF, a final line end
    // begins an empty last line, its figures); one input.
    bool window = false;

    Order order = Order::Sorted;
    Collation collation = Collation::Bytes;  // --collate; --window: CodePage
    bool count = false;  // -c: each line preceded by its count, as uniq -c prints it

    // The line filters.
    bool ignoreCase = false;  // -i
    CaseChange caseChange = CaseChange::None;
    std::optional<std::uint64_t> minLength;  // --min-length, bytes
    std::optional<std::uint64_t> maxLength;  // --max-length
    Keep keep = Keep::All;
    bool hex = false;  // --hex

    std::vector<std::string> exclude;       // -x: drop the lines found in any of these
    std::vector<std::string> excludeFrom;   // -X: files that name lists to exclude, a path a line
    std::vector<std::string> intersect;     // --intersect: keep only lines found in all of these
    std::optional<std::string> duplicates;  // -D: every removed occurrence goes here

    // --raw: every input and list read as its bytes are, never decompressed.
    bool raw = false;

    // Success is silent, as for sort and uniq: the figures go to standard
    // error with -v, --timings or --window only, and never with -q (the last
    // of -q and -v given counts).
    bool verbose = false;  // -v: the figures
    bool quiet = false;    // -q: no figures, no progress line
    bool timings = false;  // the time of each phase on standard error

    bool figures() const noexcept { return !quiet && (verbose || timings || window); }

    // -j: worker threads; 0 means the CPUs this process may run on.
    unsigned threads = 0;
    // -m: memory limit in bytes; 0 means the default share of what is available.
    std::uint64_t memory = 0;
    // -T: the folder for temporary files; nullopt means $TMPDIR, then /tmp.
    std::optional<std::string> tempDir;

    bool keepOrder() const noexcept { return order == Order::KeepOrder; }
    // The rank table of the collation (word_input/collation.h).
    const RankTable& ranks() const noexcept {
        return collation == Collation::CodePage ? kCodePageRanks : kByteRanks;
    }
};

enum class Action { Run, Help, Version, UsageError };

struct Parsed {
    Action action = Action::UsageError;
    Options options;
    std::string error;  // the reason of a usage error, without the program's name
};

// The long name of the first filter option that `o` gives (-i, --lower,
// ..., -z, --eol=any), or null.
const char* FilterGiven(const Options& o) noexcept;

// Reads the arguments after the program name with getopt_long: long options
// may be abbreviated to any unique prefix and take values as "--opt=value" or
// "--opt value"; short options may be grouped (-kq, -ofile); options may
// stand anywhere among the FILEs; "--" ends the options; a lone "-" is a FILE.
Parsed ParseArguments(const std::vector<std::string>& args);

// A size as sort -S and the GNU tools write it, in bytes: "123" or "123b";
// "64K", "512M", "2G", "1T" (binary multiples, either case; "KiB" ... "TiB"
// the same); "KB", "MB", "GB", "TB" (decimal: 1GB is 10^9); a fraction
// before a unit ("1.5G"); "50%", a share of `physicalMemory` (the one-argument
// form: of this machine's). nullopt when malformed, zero or too large for 64
// bits.
std::optional<std::uint64_t> ParseSize(const std::string& text);
std::optional<std::uint64_t> ParseSize(const std::string& text, std::uint64_t physicalMemory);

// The text of --help.
std::string HelpText();
// The text of --version.
std::string VersionText();
// The short hint printed after a usage error.
std::string UsageHint();

inline constexpr const char* kProgram = "brisk-dedupe";

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The most worker threads -j accepts: more than any machine here has, few
// enough that a typo (-j 10000000) is caught instead of starting them.
inline constexpr unsigned kMaxThreads = 4096;

// The most --intersect lists: the engine counts, for each distinct line, the
// lists that hold it in 7 bits.
inline constexpr std::size_t kMaxIntersectLists = 127;

}  // namespace brisk::cli
