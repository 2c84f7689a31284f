// The command line's parser and the formatting of its figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/figures.h"
#include "cli/options.h"

namespace brisk::cli {
namespace {

TEST(RunFigures, UsesTheWindowsWords) {
    // The arguments are the lines, the unique items and the seconds. Duplicates is worked out as
    // the difference, 5 - 3 = 2, and in the large case 5000000000 - 2147483649 = 2852516351, which
    // 32 bits could not hold as a signed number.
    EXPECT_EQ(RunFigures(5, 3, 0.25),
              "Lines: 5\nDuplicates: 2\nUnique Items: 3\nDupes removed in 0.25 secs!\n");
    // An empty run still prints all four figures, and the seconds come out as "0", without a
    // decimal point.
    EXPECT_EQ(RunFigures(0, 0, 0.0),
              "Lines: 0\nDuplicates: 0\nUnique Items: 0\nDupes removed in 0 secs!\n");
    // The command line's own engine counts past 2^31 lines (not --window).
    EXPECT_EQ(RunFigures(5000000000, 2147483649, 0.5),
              "Lines: 5000000000\nDuplicates: 2852516351\nUnique Items: 2147483649\nDupes "
              "removed in 0.5 secs!\n");
}

// What a parse must give; fields left at their defaults are checked too.
struct ParseCase {
    // The arguments alone, without the program's name in front.
    std::vector<std::string> args;
    // Chooses what else is checked: `expected` for Run, `error` for UsageError, and nothing more
    // for Help and Version.
    Action action;
    Options expected;   // Run only
    // Looked up inside the parser's message, so a row may give just the words that tell its error
    // from others.
    const char* error;  // Usage only: part of the reason
};

// Starts from default Options, so a row states only what its arguments change. `adjust` is a plain
// function pointer: a lambda without captures converts to it, one with captures does not compile.
// Without it the defaults stand as they are.
Options Expect(std::vector<std::string> inputs, void (*adjust)(Options&) = nullptr) {
    Options o;
    o.inputs = std::move(inputs);
    if (adjust != nullptr) {
        adjust(o);
    }
    return o;
}

// Compares field by field with EXPECT_EQ, so one run reports every listed field that differs, each
// with the arguments in `name`. A field that is not listed here is not compared; a new option
// needs its own line.
void ExpectSame(const Options& got, const Options& want, const std::string& name) {
    EXPECT_EQ(got.inputs, want.inputs) << name;
    EXPECT_EQ(got.output, want.output) << name;
    EXPECT_EQ(got.eol, want.eol) << name;
    EXPECT_EQ(got.window, want.window) << name;
    EXPECT_EQ(got.order, want.order) << name;
    EXPECT_EQ(got.collation, want.collation) << name;
    EXPECT_EQ(got.count, want.count) << name;
    EXPECT_EQ(got.exclude, want.exclude) << name;
    EXPECT_EQ(got.excludeFrom, want.excludeFrom) << name;
    EXPECT_EQ(got.files0From, want.files0From) << name;
    EXPECT_EQ(got.intersect, want.intersect) << name;
    EXPECT_EQ(got.duplicates, want.duplicates) << name;
    EXPECT_EQ(got.quiet, want.quiet) << name;
    EXPECT_EQ(got.verbose, want.verbose) << name;
    // A method, not a field: it is compared as well so that what follows from the options is
    // checked along with the options themselves.
    EXPECT_EQ(got.figures(), want.figures()) << name;
    EXPECT_EQ(got.timings, want.timings) << name;
    EXPECT_EQ(got.threads, want.threads) << name;
    EXPECT_EQ(got.memory, want.memory) << name;
    EXPECT_EQ(got.tempDir, want.tempDir) << name;
}

TEST(ParseArguments, Table) {
    // No operand at all means the single input "-". A long option may be shortened as long as just
    // one name fits: "--by" is enough for --by-count, while "--he" fits both --hex and --help and
    // is refused. Where an option takes one value, a later one replaces it; options that name
    // lists add up instead.
    const ParseCase cases[] = {
        {{}, Action::Run, Expect({"-"}), ""},
        {{"-"}, Action::Run, Expect({"-"}), ""},
        {{"in"}, Action::Run, Expect({"in"}), ""},
        {{"a", "b", "-", "c"}, Action::Run, Expect({"a", "b", "-", "c"}), ""},
        {{"-o", "out", "in"},
         Action::Run,
         Expect({"in"}, [](Options& o) { o.output = "out"; }),
         ""},
        {{"in", "-oout"}, Action::Run, Expect({"in"}, [](Options& o) { o.output = "out"; }), ""},
        {{"in", "--output=out"},
         Action::Run,
         Expect({"in"}, [](Options& o) { o.output = "out"; }),
         ""},
        {{"in", "--out", "out"},
         Action::Run,
         Expect({"in"}, [](Options& o) { o.output = "out"; }),
         ""},
        {{"in", "-o", "-"}, Action::Run, Expect({"in"}), ""},
        {{"in", "-o", ""}, Action::Run, Expect({"in"}, [](Options& o) { o.output = ""; }), ""},
        {{"-k", "in"},
         Action::Run,
         Expect({"in"}, [](Options& o) { o.order = Order::KeepOrder; }),
         ""},
        {{"in", "--keep"},
         Action::Run,
         Expect({"in"}, [](Options& o) { o.order = Order::KeepOrder; }),
         ""},
        {{"--by-count"},
         Action::Run,
         Expect({"-"}, [](Options& o) { o.order = Order::ByCount; }),
         ""},
        {{"--by"}, Action::Run, Expect({"-"}, [](Options& o) { o.order = Order::ByCount; }), ""},
        {{"-kcq"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    // Three short options in one argument, each of which has to take effect.
                    o.order = Order::KeepOrder;
                    o.count = true;
                    o.quiet = true;
                }),
         ""},
        {{"--count", "--quiet", "--timings"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    o.count = true;
                    o.quiet = true;
                    o.timings = true;
                }),
         ""},
        // Of -q and -v the last counts; the figures come with -v, --timings
        // and --window only.
        {{"-v"}, Action::Run, Expect({"-"}, [](Options& o) { o.verbose = true; }), ""},
        {{"--verbose", "-q"}, Action::Run, Expect({"-"}, [](Options& o) { o.quiet = true; }), ""},
        {{"-qv"}, Action::Run, Expect({"-"}, [](Options& o) { o.verbose = true; }), ""},
        {{"--timings"}, Action::Run, Expect({"-"}, [](Options& o) { o.timings = true; }), ""},
        {{"--lf"}, Action::Run, Expect({"-"}, [](Options& o) { o.eol = EolMode::Lf; }), ""},
        {{"--crlf"}, Action::Run, Expect({"-"}, [](Options& o) { o.eol = EolMode::CrLf; }), ""},
        {{"--eol=lf"}, Action::Run, Expect({"-"}, [](Options& o) { o.eol = EolMode::Lf; }), ""},
        {{"--eol", "crlf"},
         Action::Run,
         Expect({"-"}, [](Options& o) { o.eol = EolMode::CrLf; }),
         ""},
        {{"--lf", "--eol=auto"}, Action::Run, Expect({"-"}), ""},  // the last one counts
        {{"--window", "in"},
         Action::Run,
         Expect({"in"},
                [](Options& o) {
                    // --window alone changes three fields: it also sets the cutting to CR LF and
                    // the collation to the code page, though neither option was given. The other
                    // rows with --window expect the same two.
                    o.window = true;
                    o.eol = EolMode::CrLf;
                    o.collation = Collation::CodePage;
                }),
         ""},
        {{"--window", "-j", "2", "in"},
         Action::Run,
         Expect({"in"},
                [](Options& o) {
                    o.window = true;
                    o.eol = EolMode::CrLf;
                    o.collation = Collation::CodePage;
                    // A thread count goes together with --window; a memory limit and a temporary
                    // folder are refused in the rows further down.
                    o.threads = 2;
                }),
         ""},
        {{"--window", "--crlf", "-k"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    o.window = true;
                    // --crlf only repeats what --window sets, so it is accepted. --lf would
                    // contradict it and is an error below.
                    o.eol = EolMode::CrLf;
                    o.order = Order::KeepOrder;
                    o.collation = Collation::CodePage;
                }),
         ""},
        {{"--window", "--collate=cp1252"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    o.window = true;
                    o.eol = EolMode::CrLf;
                    // Naming the code page's collation changes nothing under --window, while
                    // --collate=bytes contradicts it and is refused.
                    o.collation = Collation::CodePage;
                }),
         ""},
        {{"--collate=cp1252"},
         Action::Run,
         Expect({"-"}, [](Options& o) { o.collation = Collation::CodePage; }),
         ""},
        {{"--collate", "cp1252", "--coll=bytes"}, Action::Run, Expect({"-"}), ""},
        {{"-k", "--collate=cp1252"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    // The two are independent for the parser: keeping the input's order neither
                    // resets the collation nor makes it an error.
                    o.order = Order::KeepOrder;
                    o.collation = Collation::CodePage;
                }),
         ""},
        {{"-x", "a", "--exclude=b", "-xc", "in"},
         Action::Run,
         Expect({"in"},
                [](Options& o) {
                    // Repeated lists are gathered in the order given, whichever way the value is
                    // written: as the next argument, after "=", or joined to the short option.
                    o.exclude = {"a", "b", "c"};
                }),
         ""},
        {{"-X", "a", "--exclude-from=b", "-Xc", "-x", "d"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    // -X and -x fill separate lists. Each keeps its own order, but which of the
                    // two options came first is not recorded.
                    o.excludeFrom = {"a", "b", "c"};
                    o.exclude = {"d"};
                }),
         ""},
        {{"--files0-from=names", "-k"},
         Action::Run,
         Expect({},
                [](Options& o) {
                    // The inputs stay empty here: the usual "-" for a missing operand must not be
                    // added, or standard input would be read besides the names.
                    o.files0From = "names";
                    o.order = Order::KeepOrder;
                }),
         ""},
        {{"--files0-from", "a", "--files0-from=-"},  // the last one counts
         Action::Run,
         Expect({}, [](Options& o) { o.files0From = "-"; }),
         ""},
        {{"--intersect", "a", "--inter=b"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    // "--inter" is a shortened --intersect and adds to the same list as the full
                    // name.
                    o.intersect = {"a", "b"};
                }),
         ""},
        {{"-D", "dups", "in", "-o", "out"},
         Action::Run,
         Expect({"in"},
                [](Options& o) {
                    // The duplicates and the output must go to two different places; giving the
                    // same name to both is an error below.
                    o.duplicates = "dups";
                    o.output = "out";
                }),
         ""},
        {{"-D", "-", "-o", "out"},
         Action::Run,
         Expect({"-"},
                [](Options& o) {
                    // Standard output may take the duplicates only because -o sends the unique
                    // lines to a file. Without -o, or with "-o -", both would go to standard
                    // output, and the parser refuses that.
                    o.duplicates = "-";
                    o.output = "out";
                }),
         ""},
        {{"-j", "4"}, Action::Run, Expect({"-"}, [](Options& o) { o.threads = 4; }), ""},
        {{"-j1"}, Action::Run, Expect({"-"}, [](Options& o) { o.threads = 1; }), ""},
        {{"--threads=4096"}, Action::Run, Expect({"-"}, [](Options& o) { o.threads = 4096; }), ""},
        {{"-m", "1M"}, Action::Run, Expect({"-"}, [](Options& o) { o.memory = 1 << 20; }), ""},
        {{"--memory=300"}, Action::Run, Expect({"-"}, [](Options& o) { o.memory = 300; }), ""},
        {{"-T", "/tmp/x"},
         Action::Run,
         Expect({"-"}, [](Options& o) { o.tempDir = "/tmp/x"; }),
         ""},
        {{"--temp-dir="}, Action::Run, Expect({"-"}, [](Options& o) { o.tempDir = ""; }), ""},
        {{"--", "-k", "--lf"}, Action::Run, Expect({"-k", "--lf"}), ""},
        {{"-q", "--", "-"}, Action::Run, Expect({"-"}, [](Options& o) { o.quiet = true; }), ""},
        {{"-h"}, Action::Help, {}, ""},
        {{"in", "--help"}, Action::Help, {}, ""},
        {{"--hel"}, Action::Help, {}, ""},  // "--he" is --hex too
        {{"--he"}, Action::UsageError, {}, "'--he' is ambiguous; possibilities: '--hex' '--help'"},
        {{"-V"}, Action::Version, {}, ""},
        {{"--version"}, Action::Version, {}, ""},
        {{"--bogus"}, Action::UsageError, {}, "unrecognized option '--bogus'"},
        {{"--keep-order=1"}, Action::UsageError, {}, "'--keep-order' doesn't allow an argument"},
        {{"--window=1"}, Action::UsageError, {}, "'--window' doesn't allow an argument"},
        {{"-kY"}, Action::UsageError, {}, "invalid option -- 'Y'"},
        {{"-o"}, Action::UsageError, {}, "option requires an argument -- 'o'"},
        {{"--exclude"}, Action::UsageError, {}, "option '--exclude' requires an argument"},
        {{"--intersect"}, Action::UsageError, {}, "option '--intersect' requires an argument"},
        {{"--t"},
         Action::UsageError,
         {},
         "'--t' is ambiguous; possibilities: '--timings' "
         "'--threads' '--temp-dir'"},
        {{"--eol=unix"}, Action::UsageError, {}, "invalid argument 'unix' for '--eol'"},
        {{"--eol="}, Action::UsageError, {}, "invalid argument '' for '--eol'"},
        {{"--collate=C"},
         Action::UsageError,
         {},
         "invalid argument 'C' for '--collate'; valid arguments are 'bytes' and 'cp1252'"},
        {{"--collate"}, Action::UsageError, {}, "option '--collate' requires an argument"},
        {{"--window", "--collate=bytes"}, Action::UsageError, {}, "takes no '--collate=bytes'"},
        {{"-j", "x"}, Action::UsageError, {}, "invalid thread count 'x'"},
        {{"-j", "-3"}, Action::UsageError, {}, "invalid thread count '-3'"},
        {{"-j", "4097"}, Action::UsageError, {}, "invalid thread count '4097'"},
        {{"-m", "0"}, Action::UsageError, {}, "invalid size '0'"},
        {{"-m", "M"}, Action::UsageError, {}, "invalid size 'M'"},
        {{"-m", "99999999999G"}, Action::UsageError, {}, "invalid size '99999999999G'"},
        {{"-k", "--by-count"}, Action::UsageError, {}, "two different orders"},
        {{"--window", "a", "b"}, Action::UsageError, {}, "'--window' reads one FILE, not 2"},
        {{"--window", "--lf"}, Action::UsageError, {}, "'--window' cuts at CR LF only"},
        {{"--window", "--eol=lf"}, Action::UsageError, {}, "'--window' cuts at CR LF only"},
        {{"--window", "-c"}, Action::UsageError, {}, "takes no '--count'"},
        {{"--window", "--by-count"}, Action::UsageError, {}, "takes no '--by-count'"},
        {{"--window", "-x", "a"}, Action::UsageError, {}, "takes no '--exclude'"},
        {{"--window", "--intersect", "a"}, Action::UsageError, {}, "takes no '--intersect'"},
        {{"--window", "-D", "a", "-o", "b"}, Action::UsageError, {}, "takes no '--duplicates'"},
        {{"--window", "-m", "2M"}, Action::UsageError, {}, "takes no '--memory'"},
        {{"--window", "-T", "/tmp"}, Action::UsageError, {}, "takes no '--temp-dir'"},
        {{"-D", "f", "-o", "f"}, Action::UsageError, {}, "the same file, 'f'"},
        {{"-D", "-"}, Action::UsageError, {}, "the same file, standard output"},
        {{"-D", "-", "-o", "-"}, Action::UsageError, {}, "the same file, standard output"},
        {{"-x", "-"}, Action::UsageError, {}, "standard input ('-') is given as more than one"},
        {{"-X", "-"}, Action::UsageError, {}, "standard input ('-') is given as more than one"},
        {{"--files0-from=-", "-x", "-"}, Action::UsageError, {}, "given as more than one list"},
        {{"--files0-from=f", "a", "b"},
         Action::UsageError,
         {},
         "extra operand 'a'\nfile operands cannot be combined with --files0-from"},
        {{"--files0-from"}, Action::UsageError, {}, "option '--files0-from' requires an argument"},
        {{"-X"}, Action::UsageError, {}, "option requires an argument -- 'X'"},
        {{"--window", "-X", "a"}, Action::UsageError, {}, "takes no '--exclude-from'"},
        {{"--window", "--files0-from=a"}, Action::UsageError, {}, "takes no '--files0-from'"},
        {{"--excl=a"},
         Action::UsageError,
         {},
         "'--excl' is ambiguous; possibilities: '--exclude' '--exclude-from'"},
        {[] {
             // Builds the arguments in place: 128 times "--intersect l", one list more than the
             // 127 allowed, so the row sits right at the border.
             std::vector<std::string> args;
             for (int i = 0; i < 128; ++i) {
                 args.insert(args.end(), {"--intersect", "l"});
             }
             return args;
         }(),
         Action::UsageError,
         {},
         "at most 127 '--intersect' lists"},
        {{"a", "-x", "-", "--intersect", "-"}, Action::UsageError, {}, "more than one list"},
    };
    for (const ParseCase& c : cases) {
        std::string name;
        for (const auto& a : c.args) {
            // The brackets keep empty arguments and blanks visible in a failure: -o with an empty
            // name shows as "[-o][]".
            name += "[" + a + "]";
        }
        const Parsed p = ParseArguments(c.args);
        EXPECT_EQ(p.action, c.action) << name << ": " << p.error;
        // If the parse gave another action, the check above has already failed, and comparing its
        // options would only add noise.
        if (c.action == Action::Run && p.action == Action::Run) {
            ExpectSame(p.options, c.expected, name);
        }
        if (c.action == Action::UsageError) {
            // Searches for a part of the message; npos means that it is missing, and the whole
            // message is then printed.
            EXPECT_NE(p.error.find(c.error), std::string::npos) << name << ": " << p.error;
        }
    }
}

// A second parse in the same process starts afresh (getopt keeps state).
TEST(ParseArguments, ParsesTwiceAlike) {
    for (int i = 0; i < 2; ++i) {
        // Operands stand before, between and after the options. The parser has to pick out "b" as
        // the value of -o and keep a and c in their order; a position left over from the first
        // round would spoil the second.
        const Parsed p = ParseArguments({"-kq", "a", "-o", "b", "c"});
        // Stops the test at once, since the options say nothing after a failed parse.
        ASSERT_EQ(p.action, Action::Run);
        EXPECT_EQ(p.options.inputs, (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(p.options.output, "b");
    }
}

struct SizeCase {
    const char* text;
    // No value means that the text is refused.
    std::optional<std::uint64_t> bytes;
};

TEST(ParseSize, SuffixesAreBinaryMultiples) {
    // A unit with or without "iB" counts in powers of 1024, one with a plain "B" in powers of
    // 1000. The product decides on fractions: 2.25K is 2.25 * 1024 = 2304, 1.5G is 3 * 2^29, and
    // 0.0001K is about a tenth of a byte and refused. 16777216T is 2^24 * 2^40 = 2^64, one more
    // than 64 bits hold. The row 16777215.99T expects the exact bytes with the rest cut off, finer
    // than a double can hold at that size.
    const SizeCase cases[] = {
        {"1", 1},
        {"4096", 4096},
        {"1K", 1024},
        {"1k", 1024},
        {"64M", std::uint64_t{64} << 20},
        {"2G", std::uint64_t{2} << 30},
        {"3g", std::uint64_t{3} << 30},
        {"1T", std::uint64_t{1} << 40},
        {"16777215T", std::uint64_t{16777215} << 40},
        {"16777216T", std::nullopt},  // 2^64: too large
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"0", std::nullopt},
        {"0K", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 M", std::nullopt},
        {"1KK", std::nullopt},
        // As sort -S and the GNU tools write sizes: bytes with b, "KiB" for
        // K, decimal "KB", fractions before a unit.
        {"10b", 10},
        {"10B", 10},
        {"1KiB", 1024},
        {"3GiB", std::uint64_t{3} << 30},
        {"1KB", 1000},
        {"1MB", 1000000},
        {"1GB", 1000000000},
        {"2TB", 2000000000000},
        {"2tb", std::nullopt},
        {"1.5G", std::uint64_t{3} << 29},
        {"0.5M", std::uint64_t{1} << 19},
        {"2.25K", 2304},
        {"1.0000000000000000000001K", 1024},
        {"1.5GB", 1500000000},
        {"1.5", std::nullopt},  // no part of a byte
        {"1.5b", std::nullopt},
        {"1.G", std::nullopt},
        {".5G", std::nullopt},
        {"0.0001K", std::nullopt},  // under a byte
        {"1KiBB", std::nullopt},
        {"1iB", std::nullopt},
        {"1X", std::nullopt},
        {"1e3", std::nullopt},
        {"16777215.99T", (std::uint64_t{16777215} << 40) + (std::uint64_t{99} << 40) / 100},
    };
    for (const SizeCase& c : cases) {
        // Compares optionals, so the one check covers accepted sizes and refused ones.
        EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
    }
}

// A share of the memory, as sort -S takes "50%".
TEST(ParseSize, ShareOfTheMemory) {
    // A fixed 16 GiB is passed in, so the expected shares don't depend on the machine that runs
    // the test.
    constexpr std::uint64_t kMemory = std::uint64_t{16} << 30;
    // 12.5% of 16 GiB is 2 GiB. 1% is no whole number of bytes, and the expected value rounds down
    // as the integer division does. More than 100% is accepted, while a share of zero is refused
    // like a size of zero.
    const SizeCase cases[] = {
        {"50%", std::uint64_t{8} << 30},
        {"100%", kMemory},
        {"12.5%", std::uint64_t{2} << 30},
        {"1%", kMemory / 100},
        {"200%", kMemory * 2},
        {"0%", std::nullopt},
        {"%", std::nullopt},
        {"50%%", std::nullopt},
        {"50 %", std::nullopt},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(ParseSize(c.text, kMemory), c.bytes) << c.text;
    }
    // Without a second argument the share is taken of the real memory. Its size isn't known here,
    // so the test only asks that there is a result.
    EXPECT_NE(ParseSize("50%"), std::nullopt) << "this machine's memory";
}

TEST(HelpText, NamesEveryOptionAnExampleAndTheExitCodes) {
    const std::string help = HelpText();
    // The parts are searched for as exact text, blanks included. Those with a "\n" also fix where
    // the help breaks its lines, so wrapping such a passage anew means changing it here too.
    for (const char* part : {"Usage: brisk-dedupe [OPTION]... [FILE]...",
                             "-o, --output=FILE",
                             "--eol=WHEN",
                             "--crlf",
                             "--lf",
                             "--window",
                             "-k, --keep-order",
                             "--by-count",
                             "-c, --count",
                             "-x, --exclude=FILE",
                             "-X, --exclude-from=FILE",
                             "--files0-from=FILE",
                             "--collate=ORDER",
                             "--intersect=FILE",
                             "-D, --duplicates=FILE",
                             "-j, --threads=N",
                             "-m, --memory=SIZE",
                             "-T, --temp-dir=DIR",
                             "-v, --verbose",
                             "-q, --quiet",
                             "--timings",
                             "-h, --help",
                             "-V, --version",
                             "Examples",
                             "brisk-dedupe words.txt",
                             "Exit status",
                             "0  done",
                             "1  a failure",
                             "2  a usage error",
                             "128+N  ended by signal N",
                             "'-o -' is\n                        standard output",
                             "last line stays a line of\nits own",
                             "Environment: TMPDIR",
                             "the\nlocale is not used",
                             "or a share of the memory as 50%"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    // Every line fits a terminal of 80 columns.
    std::size_t start = 0;
    // Walks the text from one LF to the next and relies on the help ending in a LF, so that each
    // find() meets one and `start` ends at help.size().
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        // The width leaves out the LF itself and counts bytes, which equal columns as long as the
        // help is plain ASCII.
        EXPECT_LE(end - start, 80U) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace brisk::cli
