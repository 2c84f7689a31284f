/*
 * Turns the command line into an Options value, or into a usage error, a help request or a version
 * request, and holds the texts that the program prints about itself. ParseArguments first lets
 * getopt_long collect everything, keeping values that need checking as text, and then validates
 * and combines them, so that most conflicts are found whatever order the options came in. Nothing
 * here prints or exits: a refusal travels back as a Parsed made by Usage, and main writes it with
 * UsageHint. The two option tables drive both the parsing and the wording of the messages, so they
 * have to agree with each other and with the switch. ParseSize and FilterGiven also serve callers
 * outside the parse.
 */
#include "cli/options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

namespace brisk::cli {

namespace {

// getopt_long values of the options that have no short form.
enum LongOnly : int {
    // Counting starts above every value an unsigned char can hold, so no long-only option can be
    // mistaken for a letter. Zero is ruled out as well, since an optopt of 0 is read below as a
    // long option that getopt_long did not recognise.
    kEol = 256,
    kCrLf,
    kLf,
    kWindow,
    kByCount,
    kIntersect,
    kTimings,
    kRaw,
    kCollate,
    kFiles0From,
    kLower,
    kUpper,
    kMinLength,
    kMaxLength,
    kHex,
};

// The leading ':' makes getopt_long return ':' for a missing argument instead of '?', which the
// switch in ParseArguments relies on to tell the two errors apart. A letter followed by ':' takes
// an argument, and that has to match the required_argument of its row in kLongOptions.
constexpr const char kShortOptions[] = ":o:kcx:X:D:qvj:m:T:hViduz";

// With a null flag pointer in each row, getopt_long returns the row's last field, so
// '--keep-order' and '-k' reach the same case. The row of nulls ends the table for getopt_long and
// for the loops in LongName and LongOptionProblem. Each value stands in one row, which is what
// lets LongName go back from value to name.
const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"eol", required_argument, nullptr, kEol},
    {"crlf", no_argument, nullptr, kCrLf},
    {"lf", no_argument, nullptr, kLf},
    {"window", no_argument, nullptr, kWindow},
    {"keep-order", no_argument, nullptr, 'k'},
    {"count", no_argument, nullptr, 'c'},
    {"by-count", no_argument, nullptr, kByCount},
    {"collate", required_argument, nullptr, kCollate},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"lower", no_argument, nullptr, kLower},
    {"upper", no_argument, nullptr, kUpper},
    {"min-length", required_argument, nullptr, kMinLength},
    {"max-length", required_argument, nullptr, kMaxLength},
    {"repeated", no_argument, nullptr, 'd'},
    {"unique", no_argument, nullptr, 'u'},
    {"hex", no_argument, nullptr, kHex},
    {"zero-terminated", no_argument, nullptr, 'z'},
    {"exclude", required_argument, nullptr, 'x'},
    {"exclude-from", required_argument, nullptr, 'X'},
    {"files0-from", required_argument, nullptr, kFiles0From},
    {"intersect", required_argument, nullptr, kIntersect},
    {"duplicates", required_argument, nullptr, 'D'},
    {"raw", no_argument, nullptr, kRaw},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"timings", no_argument, nullptr, kTimings},
    {"threads", required_argument, nullptr, 'j'},
    {"memory", required_argument, nullptr, 'm'},
    {"temp-dir", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Builds the refusal that ParseArguments returns. The reason carries neither the program's name
// nor a final line feed, because main adds both, then the usage hint, and exits with kExitUsage.
// The Parsed is a fresh one, so options already collected are not passed on with it.
Parsed Usage(std::string reason) {
    Parsed p;
    p.action = Action::UsageError;
    p.error = std::move(reason);
    return p;
}

// The long name of an option value, for messages.
std::string LongName(int value) {
    // Searches by value, so a letter works too: 'o' gives '--output' and kEol gives '--eol'. This
    // is how a message can name the full option when the user typed an abbreviation such as
    // '--out'.
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == value) {
            return std::string("--") + o->name;
        }
    }
    // Reached for a value that has no row in the table, so that a message can still be formed.
    return "?";
}

// The text of a long option argument up to '=', without the dashes.
std::string_view LongPart(std::string_view arg) {
    // The argument must begin with its two dashes, since removing more characters than a view
    // holds is undefined. '--out=FILE' becomes 'out'; without a '=' find returns npos and substr
    // keeps the whole rest.
    arg.remove_prefix(2);
    return arg.substr(0, arg.find('='));
}

// The reason for a long option that getopt_long refused without naming an
// option: unknown, or a prefix of several.
std::string LongOptionProblem(std::string_view arg) {
    // Repeats getopt_long's prefix match, because getopt_long reports an unknown name and an
    // ambiguous one in the same way. '--co' matches 'count' and 'collate', so the message lists
    // '--count' and '--collate' in table order.
    const std::string_view name = LongPart(arg);
    std::string possibilities;
    int matches = 0;
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
        if (std::string_view(o->name).starts_with(name)) {
            possibilities += std::string(matches == 0 ? "" : " ") + "'--" + o->name + "'";
            ++matches;
        }
    }
    // A single match does not make an option ambiguous; getopt_long accepts a unique prefix
    // itself, so what is left here is in practice a name without any match.
    if (matches > 1) {
        return "option '--" + std::string(name) + "' is ambiguous; possibilities: " + possibilities;
    }
    // The name is shown as typed, dashes included but without its value: '--frob=1' is reported as
    // '--frob'.
    return "unrecognized option '" + std::string(arg.substr(0, arg.find('='))) + "'";
}

bool IsShortOption(int c) {
    // The range checks come before strchr, which converts its argument to char and also finds the
    // terminating NUL. Without them 0 would count as an option, and so would kEol, since 256
    // narrows to 0. The ':' is in the string as a mark, not as a letter, so it is excluded by
    // hand.
    return c > 0 && c < 256 && c != ':' && std::strchr(kShortOptions, c) != nullptr;
}

// A whole decimal number, digits only.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    std::uint64_t value = 0;
    // An empty value, as in '--threads=', is no number.
    if (text.empty()) {
        return std::nullopt;
    }
    // For an unsigned value from_chars takes no sign, no leading blank and no locale, and it
    // reports a number above 2^64 - 1 through ec. It stops at the first character that is not a
    // digit, so comparing end with the end of the text is what refuses '12x'.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Names a path for a message: '' for the empty one.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

namespace {

// The machine's memory, that "50%" is a share of, as sort -S takes it.
std::uint64_t PhysicalMemory() {
    // sysconf returns -1 for a value it cannot tell, so both results are tested while still
    // signed. The 0 returned in that case makes ParseSize refuse every percentage, as its result
    // is then 0 bytes.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
}

}  // namespace

// Supplies the machine's memory to the overload below, which does all the parsing and depends on
// nothing but its two arguments.
std::optional<std::uint64_t> ParseSize(const std::string& text) {
    return ParseSize(text, PhysicalMemory());
}

// A number with an optional fraction, then an optional unit: by hand, since
// neither strtod (a binary fraction, the locale's decimal point, "1e3",
// "inf") nor sort's own parser (no fractions, no "GB") reads these exactly.
std::optional<std::uint64_t> ParseSize(const std::string& text, std::uint64_t physicalMemory) {
    // 'at' is the one read position for the whole text: the digits, the fraction and the unit are
    // taken in turn from where the part before stopped.
    std::size_t at = 0;
    // 128 bits leave room for one more digit before the check below, and later for the product
    // with the unit. Since whole stays under 2^64 and the multiple does too, the product plus the
    // fraction's share still fits.
    unsigned __int128 whole = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        whole = whole * 10 + static_cast<unsigned>(text[at++] - '0');
        // Checked after each digit, so a very long run of digits is refused before it could wrap
        // even the 128-bit value.
        if (whole > std::numeric_limits<std::uint64_t>::max()) {
            return std::nullopt;
        }
    }
    // At least one digit must come first: '.5G', 'G', '-1' and an empty text all stop here.
    if (at == 0) {
        return std::nullopt;
    }
    // Up to 18 digits of a fraction count; more would not change a byte.
    constexpr std::size_t kFractionDigits = 18;
    // The fraction is kept as the integer pair fraction / scale, so '.25' is 25 / 100 with no
    // binary rounding. At 18 digits scale is 10^18, which still fits in 64 bits.
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    bool hasFraction = false;
    if (at < text.size() && text[at] == '.') {
        hasFraction = true;
        ++at;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the limit are skipped but still consumed; otherwise they would be taken
            // for the start of the unit.
            if (at - first < kFractionDigits) {
                fraction = fraction * 10 + static_cast<unsigned>(text[at] - '0');
                scale *= 10;
            }
            ++at;
        }
        // A point with no digit after it, as in '1.G', is refused.
        if (at == first) {
            return std::nullopt;
        }
    }
    // Everything after the number has to be the unit; a blank or any other trailing text matches
    // none of the cases below and is refused.
    const std::string_view unit = std::string_view(text).substr(at);
    unsigned __int128 multiple = 1;
    unsigned __int128 divisor = 1;
    // Integer power by repeated multiplication. The largest used here is 1024 to the 4th, 2^40,
    // far inside 128 bits.
    const auto power = [](unsigned base, unsigned n) {
        unsigned __int128 v = 1;
        while (n-- > 0) {
            v *= base;
        }
        return v;
    };
    // A letter's position gives its exponent: K is at 0 and stands for the first power, T is at 3
    // and stands for the fourth.
    static constexpr std::string_view kLetters = "KMGT";
    if (unit.empty() || unit == "b" || unit == "B") {
        if (hasFraction) {
            return std::nullopt;  // no part of a byte
        }
    } else if (unit == "%") {
        // A percentage is the number times the memory, divided by 100 at the very end, so that
        // '12.5%' of 8000 is (96000 + 4000) / 100 = 1000. Shares above 100% are accepted.
        multiple = physicalMemory;
        divisor = 100;
    } else {
        // Only the prefix letter may be in either case; what follows it is compared exactly. So
        // '1kB' is 1000 bytes and '1k' is 1024, while '1kb' is refused.
        const std::size_t letter =
            kLetters.find(static_cast<char>(unit[0] >= 'a' ? unit[0] - 'a' + 'A' : unit[0]));
        const std::string_view rest = unit.substr(1);
        if (letter == std::string_view::npos) {
            return std::nullopt;
        }
        // A bare letter means the same as the letter with 'iB', the 1024-based unit; with a plain
        // 'B' it is 1000-based. '2M' is 2097152 bytes and '2MB' is 2000000.
        if (rest.empty() || rest == "iB") {
            multiple = power(1024, static_cast<unsigned>(letter) + 1);
        } else if (rest == "B") {
            multiple = power(1000, static_cast<unsigned>(letter) + 1);
        } else {
            return std::nullopt;
        }
    }
    // Traced for '1.5G': whole is 1, fraction 5, scale 10 and the multiple 1073741824, which gives
    // 1073741824 + 5368709120 / 10 = 1610612736. Multiplying the fraction before dividing by scale
    // keeps its value; the other order would give 0. What remains below one byte is cut off.
    const unsigned __int128 bytes =
        (whole * multiple + static_cast<unsigned __int128>(fraction) * multiple / scale) / divisor;
    // Zero is refused whether it was typed or came from rounding down: '0.0001K' is 1024 / 10000,
    // so 0. The upper bound has to be tested before the cast to 64 bits, which would drop the high
    // bits without a sign.
    if (bytes == 0 || bytes > std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
}

// Returns the long name of the first filter in the table that is set, or nullptr when none is, so
// it answers both whether there is a filter and which one to name. A length limit counts as given
// even when it is 0. RunStream uses the answer to choose the form of the figures. The names are
// string literals, so the pointer stays valid after the call.
const char* FilterGiven(const Options& o) noexcept {
    const std::pair<bool, const char*> filters[] = {
        {o.ignoreCase, "--ignore-case"},
        {o.caseChange == CaseChange::Lower, "--lower"},
        {o.caseChange == CaseChange::Upper, "--upper"},
        {o.minLength.has_value(), "--min-length"},
        {o.maxLength.has_value(), "--max-length"},
        {o.keep == Keep::Repeated, "--repeated"},
        {o.keep == Keep::Unique, "--unique"},
        {o.hex, "--hex"},
        {o.eol == EolMode::Nul, "--zero-terminated"},
        {o.eol == EolMode::Any, "--eol=any"},
    };
    for (const auto& [given, name] : filters) {
        if (given) {
            return name;
        }
    }
    return nullptr;
}

// Works in two steps: the getopt_long loop fills in flags and raw texts, then the checks below
// turn them into Options. Because values are checked after the loop, the last of several
// '--threads' decides and an earlier bad one is forgotten. The checks follow an order of their
// own, and several depend on what earlier ones have set. getopt_long keeps its state in globals
// (optind, opterr, optarg, optopt), so two parses must not run at the same time.
Parsed ParseArguments(const std::vector<std::string>& args) {
    // getopt_long permutes its argument vector, so it works on a copy.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    // getopt_long takes element 0 for the program's name and begins at element 1, so without this
    // entry the first argument would be skipped.
    storage.emplace_back(kProgram);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    // The pointers lead into the characters of storage, so they are taken once all strings are in
    // place. storage must not grow or go away while argv or optarg is in use: short strings live
    // inside their objects and would move with them.
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    // As in main, the argument vector ends in a null pointer, which argc does not count.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    // Fields that no option touches keep the defaults that Options gives them; o is a reference,
    // so the checks below write straight into the result.
    Parsed parsed;
    parsed.action = Action::Run;
    Options& o = parsed.options;
    bool help = false;
    bool version = false;
    bool keepOrder = false;
    bool byCount = false;
    bool fixedEol = false;  // --eol, --crlf or --lf given
    // These texts are held back until the loop is over. Besides being checked later, a text that
    // is present shows that the option was given at all, which the '--window' checks need even
    // when the value equals a default.
    std::optional<std::string> eolText;
    std::optional<std::string> threadsText;
    std::optional<std::string> memoryText;
    std::optional<std::string> collateText;
    std::optional<std::string> minLengthText;
    std::optional<std::string> maxLengthText;
    bool lower = false;
    bool upper = false;
    bool repeated = false;
    bool unique = false;
    bool zero = false;

    // optind 0 makes glibc start afresh (a second parse in one process).
    optind = 0;
    // Keeps getopt_long from printing messages of its own; the ':' and '?' cases below word them
    // for main to print.
    opterr = 0;
    int c = 0;
    // Letters and long options arrive here as one kind of value. Operands met on the way are moved
    // behind the options, which is why they are read after the loop.
    while ((c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1) {
        // Null for an option that takes no argument, so it is used just in the cases whose table
        // row says required_argument.
        const char* value = optarg;
        switch (c) {
            case 'o':
                o.output = value;
                break;
            case kEol:
                eolText = value;
                break;
            case kCrLf:
                // The short forms write the same text as '--eol' would, so among '--eol', '--crlf'
                // and '--lf' the last one given wins and a single check covers them all.
                eolText = "crlf";
                break;
            case kLf:
                eolText = "lf";
                break;
            case kWindow:
                o.window = true;
                break;
            case 'k':
                keepOrder = true;
                break;
            case 'c':
                o.count = true;
                break;
            case kByCount:
                byCount = true;
                break;
            case kCollate:
                collateText = value;
                break;
            case 'i':
                o.ignoreCase = true;
                break;
            case kLower:
                lower = true;
                break;
            case kUpper:
                upper = true;
                break;
            case kMinLength:
                minLengthText = value;
                break;
            case kMaxLength:
                maxLengthText = value;
                break;
            case 'd':
                repeated = true;
                break;
            case 'u':
                unique = true;
                break;
            case kHex:
                o.hex = true;
                break;
            case 'z':
                zero = true;
                break;
            case 'x':
                // Lists given more than once add up, in the order given, unlike the options whose
                // last value replaces the others.
                o.exclude.emplace_back(value);
                break;
            case 'X':
                o.excludeFrom.emplace_back(value);
                break;
            case kFiles0From:
                o.files0From = value;
                break;
            case kIntersect:
                o.intersect.emplace_back(value);
                break;
            case 'D':
                o.duplicates = value;
                break;
            case kRaw:
                o.raw = true;
                break;
            case 'q':
                // '-q' and '-v' cancel each other, so the last one decides and both are not left
                // set by the parse: '-q -v' ends verbose, '-v -q' ends quiet.
                o.quiet = true;
                o.verbose = false;
                break;
            case 'v':
                o.verbose = true;
                o.quiet = false;
                break;
            case kTimings:
                o.timings = true;
                break;
            case 'j':
                threadsText = value;
                break;
            case 'm':
                memoryText = value;
                break;
            case 'T':
                o.tempDir = value;
                break;
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case ':': {
                // optind has already moved past the option at fault, so the argument before it is
                // the one to look at.
                const std::string_view arg = argv[optind - 1];
                // '--output' and '-o' both leave 'o' in optopt; how the argument was typed decides
                // which spelling the message uses. Values from 256 up have no letter to show and
                // so take the long form as well.
                if (arg.starts_with("--") || !IsShortOption(optopt)) {
                    return Usage("option '" + LongName(optopt) + "' requires an argument");
                }
                return Usage(std::string("option requires an argument -- '") +
                             static_cast<char>(optopt) + "'");
            }
            default: {  // '?'
                // glibc leaves optopt at 0 when a long option matches no row or several, and
                // LongOptionProblem works out which of the two it was.
                if (optopt == 0) {
                    return Usage(LongOptionProblem(argv[optind - 1]));
                }
                // For example '--quiet=1' leaves 'q' here and is reported as '--quiet', while an
                // unknown letter such as '-Z' is in neither table and falls through to the message
                // below.
                if (optopt >= 256 || IsShortOption(optopt)) {
                    // A known option, so a long one given "=value" that it takes none of.
                    return Usage("option '" + LongName(optopt) + "' doesn't allow an argument");
                }
                return Usage(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
            }
        }
        // Records that a line end was asked for, whichever of the three options did it, for the
        // checks under '--window'.
        fixedEol = fixedEol || c == kEol || c == kCrLf || c == kLf;
    }
    // By now the operands stand together from optind on, in their original order, which is the
    // order in which the inputs are read. A lone '-' is an operand to getopt_long, not an option.
    for (int i = optind; i < argc; ++i) {
        o.inputs.emplace_back(argv[i]);
    }

    // Decided before any value is checked, so '--threads=0 --help' still shows the help; an option
    // that getopt_long itself refuses has already returned from inside the loop. With both given,
    // help goes before version.
    if (help) {
        parsed.action = Action::Help;
        return parsed;
    }
    if (version) {
        parsed.action = Action::Version;
        return parsed;
    }

    // Without any of these options o.eol keeps its default. NUL is not among the accepted words,
    // as it is chosen with '-z' alone.
    if (eolText) {
        if (*eolText == "auto") {
            o.eol = EolMode::Auto;
        } else if (*eolText == "crlf") {
            o.eol = EolMode::CrLf;
        } else if (*eolText == "lf") {
            o.eol = EolMode::Lf;
        } else if (*eolText == "any") {
            o.eol = EolMode::Any;
        } else {
            return Usage("invalid argument '" + *eolText +
                         "' for '--eol'; valid arguments are 'auto', 'crlf', 'lf' and 'any'");
        }
    }
    if (zero) {
        // Any stated line end conflicts, even '--eol=auto', and the order of the two options does
        // not matter.
        if (eolText) {
            return Usage(
                "'--zero-terminated' ends lines at NUL and takes no '--eol', '--crlf' "
                "or '--lf'");
        }
        o.eol = EolMode::Nul;
    }
    if (lower && upper) {
        return Usage("'--lower' and '--upper' are two different changes; give one");
    }
    o.caseChange = lower ? CaseChange::Lower : upper ? CaseChange::Upper : CaseChange::None;
    if (repeated && unique) {
        return Usage("'--repeated' and '--unique' together would write no line; give one");
    }
    o.keep = repeated ? Keep::Repeated : unique ? Keep::Unique : Keep::All;
    // One body serves both limits: each tuple points to the text given, to the field it fills and
    // to the name for the message. An option that was not given leaves its field empty, which is
    // different from a limit of 0.
    for (const auto& [text, field, name] :
         {std::tuple{&minLengthText, &o.minLength, "--min-length"},
          std::tuple{&maxLengthText, &o.maxLength, "--max-length"}}) {
        if (*text) {
            const std::optional<std::uint64_t> n = ParseNumber(**text);
            if (!n) {
                return Usage("invalid length '" + **text + "' for '" + name +
                             "'; give a number of bytes");
            }
            *field = *n;
        }
    }
    // Equal limits are allowed and keep the lines of exactly that length.
    if (o.minLength && o.maxLength && *o.minLength > *o.maxLength) {
        return Usage("'--min-length' " + std::to_string(*o.minLength) +
                     " is more than '--max-length' " + std::to_string(*o.maxLength));
    }
    if (collateText) {
        if (*collateText == "bytes") {
            o.collation = Collation::Bytes;
        } else if (*collateText == "cp1252") {
            o.collation = Collation::CodePage;
        } else {
            return Usage("invalid argument '" + *collateText +
                         "' for '--collate'; valid arguments are 'bytes' and 'cp1252'");
        }
    }
    if (threadsText) {
        const std::optional<std::uint64_t> n = ParseNumber(*threadsText);
        // The range is tested on the 64-bit value, before the cast: 4294967297 would otherwise
        // narrow to 1 in a 32-bit unsigned and pass for a valid count.
        if (!n || *n == 0 || *n > kMaxThreads) {
            return Usage("invalid thread count '" + *threadsText + "' for '--threads'; give 1 to " +
                         std::to_string(kMaxThreads));
        }
        o.threads = static_cast<unsigned>(*n);
    }
    if (memoryText) {
        const std::optional<std::uint64_t> n = ParseSize(*memoryText);
        if (!n) {
            return Usage("invalid size '" + *memoryText +
                         "' for '--memory'; give bytes, a number with K, M, G or T (1.5G, "
                         "512MB), or a share of the memory (50%)");
        }
        o.memory = *n;
    }
    // Two flags are kept until here because o.order can hold a single choice; setting it inside
    // the loop would let the later option win without a word.
    if (keepOrder && byCount) {
        return Usage("'--keep-order' and '--by-count' are two different orders; give one");
    }
    o.order = byCount ? Order::ByCount : keepOrder ? Order::KeepOrder : Order::Sorted;
    // '-o -' becomes the same as no '-o', so from here on a value in o.output is a path, and an
    // empty o.output is standard output. The check of '--duplicates' below and OpenWriter in
    // main.cpp both depend on this.
    if (o.output && *o.output == "-") {
        o.output.reset();
    }
    // Has to come before the default input is added, which would otherwise look like an operand
    // that the user gave.
    if (o.files0From && !o.inputs.empty()) {
        return Usage("extra operand " + Quoted(o.inputs.front()) +
                     "\nfile operands cannot be combined with --files0-from");
    }
    // With '--files0-from' the inputs stay empty here. Run takes o.inputs.front() without a test,
    // so the list must be filled before Run is called.
    if (o.inputs.empty() && !o.files0From) {
        o.inputs.emplace_back("-");
    }

    if (o.window) {
        if (o.files0From) {
            return Usage("'--window' reads one FILE and takes no '--files0-from'");
        }
        // Several operands are refused, but none at all is fine: the default '-' has just been
        // added, and '--window' then reads standard input.
        if (o.inputs.size() > 1) {
            return Usage("'--window' reads one FILE, not " + std::to_string(o.inputs.size()));
        }
        // '--eol=crlf' and '--eol=auto' pass, since both are compatible with the CR LF that is set
        // at the end of this block.
        if (fixedEol && o.eol == EolMode::Lf) {
            return Usage("'--window' cuts at CR LF only");
        }
        if (fixedEol && o.eol == EolMode::Any) {
            return Usage("'--window' is the window's run and takes no '--eol=any'");
        }
        // The options that '--window' refuses, tested by whether they were given and not by their
        // effect. Options missing from the table, such as '-k', '-j' and '-o', go through.
        // '--collate=cp1252' is accepted because it asks for the order that this mode uses anyway.
        // An option that the window's run does not honour needs a row here, or it would be ignored
        // without a message.
        const std::pair<bool, const char*> others[] = {
            {o.count, "--count"},
            {byCount, "--by-count"},
            {!o.exclude.empty(), "--exclude"},
            {!o.excludeFrom.empty(), "--exclude-from"},
            {!o.intersect.empty(), "--intersect"},
            {o.duplicates.has_value(), "--duplicates"},
            {memoryText.has_value(), "--memory"},
            {o.tempDir.has_value(), "--temp-dir"},
            {collateText && o.collation != Collation::CodePage, "--collate=bytes"},
            {o.ignoreCase, "--ignore-case"},
            {lower, "--lower"},
            {upper, "--upper"},
            {minLengthText.has_value(), "--min-length"},
            {maxLengthText.has_value(), "--max-length"},
            {repeated, "--repeated"},
            {unique, "--unique"},
            {o.hex, "--hex"},
            {zero, "--zero-terminated"},
        };
        for (const auto& [given, name] : others) {
            if (given) {
                return Usage(std::string("'--window' is the window's run and takes no '") + name +
                             "'");
            }
        }
        // Set after the checks, which still need the values the user gave; setting the collation
        // earlier would hide '--collate=bytes' from the table above.
        o.eol = EolMode::CrLf;
        o.collation = Collation::CodePage;
    }

    // The bound is on '--intersect' alone; the number of '--exclude' lists is not limited here.
    if (o.intersect.size() > kMaxIntersectLists) {
        return Usage("at most " + std::to_string(kMaxIntersectLists) + " '--intersect' lists");
    }
    // -D writes the later occurrences of the lines written; under -u no
    // line written has one, and the lines left out have them all.
    if (o.duplicates && o.keep == Keep::Unique) {
        return Usage(
            "'--unique' writes only the lines met once, which have no removed "
            "occurrence for '--duplicates'");
    }
    // Compares the names as typed: '-o a -D a' is refused, and so is '-D -' without '-o', as both
    // would go to standard output. '-o ./a -D a' passes here and is caught by SameFile in Run,
    // which asks the file system.
    if (o.duplicates) {
        const bool toStandardOutput = *o.duplicates == "-";
        if ((toStandardOutput && !o.output) || (o.output && *o.output == *o.duplicates)) {
            return Usage(
                "'--duplicates' and the output name the same file, " +
                (toStandardOutput ? std::string("standard output") : Quoted(*o.duplicates)));
        }
    }
    // Standard input can be read once: as a FILE or as one list of -x or
    // --intersect, not as two of them.
    int stdinUses = static_cast<int>(std::count(o.inputs.begin(), o.inputs.end(), "-") > 0);
    // Operands count once however many of them are '-', while each '-' among the lists counts by
    // itself. So 'brisk-dedupe -x -' is refused: with no FILE the default '-' is one use and the
    // list is the second.
    stdinUses += static_cast<int>(std::count(o.exclude.begin(), o.exclude.end(), "-"));
    stdinUses += static_cast<int>(std::count(o.excludeFrom.begin(), o.excludeFrom.end(), "-"));
    // Comparing an empty optional with a string gives false, so an option that was not given adds
    // nothing.
    stdinUses += static_cast<int>(o.files0From == "-");
    stdinUses += static_cast<int>(std::count(o.intersect.begin(), o.intersect.end(), "-"));
    if (stdinUses > 1) {
        return Usage("standard input ('-') is given as more than one list");
    }
    return parsed;
}

// Returns the whole help text, which main hands to PrintInformation. The raw literal is closed and
// reopened around BRISK_VERSION, which must therefore be a string literal itself, so that the
// compiler joins the three. Inside the text a closing parenthesis directly before a double quote
// would end the literal. The text describes defaults and conflicts that ParseArguments enforces,
// so a change in one needs the matching change in the other.
std::string HelpText() {
    return R"(brisk-dedupe )" BRISK_VERSION R"(
Removes duplicate lines from word lists: fast, on every core, in little memory.

Usage: brisk-dedupe [OPTION]... [FILE]...

Reads the FILEs in order as one list and writes every distinct line once:
alphabetised in byte order by default (as 'LC_ALL=C sort -u' writes it), in
input order with -k, most frequent first with --by-count. With no FILE, or
when FILE is '-', reads standard input. Each FILE's last line stays a line of
its own, as in 'sort': a FILE that does not end with a line end does not run
into the next one ('cat' would join the two lines). Lines are compared byte
for byte: letter case, blanks and every other byte count. The first
occurrence of a line is its first in the order of the FILEs.

Examples:
  brisk-dedupe words.txt > unique.txt              alphabetised
  brisk-dedupe -k leak1.txt leak2.txt -o all.txt   first occurrences, in order
  brisk-dedupe new.txt -x tried.txt -o todo.txt    drop what was tried
  brisk-dedupe -c --by-count leak.txt | head       the most frequent lines
  brisk-dedupe -o words.txt words.txt              in place, safely

Input and output:
  -o, --output=FILE     Write to FILE instead of standard output ('-o -' is
                        standard output). FILE is
                        written to a temporary file beside it and put in place
                        only when complete, so it may be one of the inputs,
                        and a failed or interrupted run leaves it as it was.
                        The temporary file has no name until it is complete
                        (where the file system allows), so that even a run
                        killed by SIGKILL leaves nothing beside FILE.
                        A replaced FILE keeps its mode, its owner where that
                        may be kept, and its extended attributes, ACLs
                        included; but it is a new file, so other hard links
                        to the old one keep the old lines. A symbolic link is
                        followed, and stays a link, where the kernel's own
                        open would follow it. A device or a FIFO is written
                        directly; /dev/stdout writes to standard output.
                        A FILE or list compressed with gzip, bzip2, xz, zstd
                        or lz4, or a tar (compressed or not), zip or 7z
                        archive of one file, is read decompressed, from a file
                        or a pipe alike: it is recognised by its first bytes,
                        not its name. A damaged or truncated one is a failure.
                        7z archives are read from regular files only.
                        --window reads its FILE as it is.
      --raw             Read every FILE and list as its bytes are, never
                        decompressed.
      --files0-from=FILE
                        Read the inputs named in FILE, each name ended by a
                        NUL byte, as 'find -print0' writes them, instead of
                        FILE operands; '-' reads the names from standard
                        input. As in 'sort': no FILE operand may be given
                        with it, and no name may be empty or '-'.

Line ends:
      --eol=WHEN        Where lines are cut: 'auto' (the default) looks at each
                        input on its own and cuts it at CR LF when its first LF
                        follows a CR, otherwise at LF; a file without any LF is
                        one line. 'crlf' and 'lf' cut every input at that end;
                        with 'crlf' a lone LF stays inside its line, with 'lf'
                        a CR before the LF stays in the line. 'any' cuts at
                        every LF and drops one CR before it, for lists whose
                        line ends are mixed; it writes LF.
  -z, --zero-terminated Lines end at NUL, in the inputs and the output, as
                        with 'sort -z'.
      --crlf            Short for --eol=crlf.
      --lf              Short for --eol=lf.
                        The output uses the line end of the first input (LF
                        when it has none), or the one given. A final line end
                        ends the last line; a last line without one is still a
                        line and is written with one. Empty input gives empty
                        output.
      --window          Do exactly what the window program does, for one
                        FILE: its engine, lines cut at CR LF only, a final line
                        end beginning an empty last line, its Windows-1252
                        order (--collate=cp1252), and its figures.
                        Output and figures are byte for byte the window's.
                        Its sort runs on -j threads (-j 1: one thread, as
                        the window did before); the result is the same.

Order and counts:
      --collate=ORDER   The order of alphabetised output. 'bytes' (the
                        default) sorts by the values of the bytes, as
                        'LC_ALL=C sort' does: for UTF-8 lists that is the
                        order of the code points, and 'sort -c', 'comm',
                        'join' and 'look' accept the output. 'cp1252' is the
                        window's order, by the lines' Windows-1252 codes
                        (the euro sign, byte 0x80, sorts after 0xFF); UTF-8
                        letters then sort out of code point order. The
                        locale is not used.
  -k, --keep-order      Write the first occurrence of each line, in input
                        order, instead of alphabetising. The lines are
                        written as they are read (until the memory limit is
                        reached), so '... | brisk-dedupe -k | head' stops
                        early.
      --by-count        Write the most frequent lines first; lines of equal
                        count in order of first occurrence.
  -c, --count           Precede each line by its number of occurrences,
                        right-aligned in 7 columns and a space, as 'uniq -c'
                        prints it, so scripts written for 'sort | uniq -c'
                        keep working.

Filters:
  -i, --ignore-case     Lines equal up to letter case are one line; the first
                        spelling met is written. UTF-8 lines are folded by
                        Unicode's simple case folding, other lines in their
                        ASCII letters only. Alphabetised output is in the
                        order of the folded lines; ASCII lines sort as with
                        'LC_ALL=C sort -f'.
      --lower           Write every line in small letters, or in capitals
      --upper           (Unicode's simple mappings for UTF-8 lines, ASCII
                        letters only in others), and compare the lines so
                        changed. A changed letter may take more or fewer
                        bytes: the Kelvin sign K, three bytes, lowers to k.
      --min-length=N    Drop the lines shorter than N bytes, or longer, before
      --max-length=N    anything is counted (the figures say how many). The
                        length is that of the line as written (after --lower
                        or --upper); with --hex a $HEX[...] line counts the
                        bytes it encodes, as hashcat counts them.
  -d, --repeated        Write only the lines that occur more than once, each
                        once, as 'uniq -d' does.
  -u, --unique          Write only the lines that occur once, as 'uniq -u'.
      --hex             Compare a line $HEX[...], as hashcat writes a word
                        with bytes outside printable ASCII, by the bytes it
                        encodes: $HEX[70617373] and pass are one line. The
                        first occurrence is written as it was. A malformed
                        one (an odd number of digits, a non-hex digit, text
                        around it) is a line like any other; $HEX[] is the
                        empty word.
                        The filters run on every input and on the lists of
                        -x, -X and --intersect: a list's lines are cut,
                        changed and compared as the input's are (-i -x FILE
                        drops Password when FILE holds password), but not
                        dropped by their length. -d and -u count the input's
                        lines only, and the lists then take lines out. -D
                        writes each removed occurrence as it was spelled
                        (after --lower or --upper); it takes -d but not -u,
                        whose lines written have no removed occurrence. No
                        filter combines with --window.

Sets of lines:
  -x, --exclude=FILE    Do not write the lines that also occur in FILE. May be
                        given more than once. Each FILE is cut at its own line
                        end. A folder stands for every regular file in it
                        (links to one included, subfolders not entered).
                        -x takes one FILE: in '-x old/*.txt' the shell makes
                        every list but the first an input; give '-x old' or
                        -X instead.
  -X, --exclude-from=FILE
                        Exclude every list that FILE names, one path a line
                        (cut at LF; empty lines are skipped; relative paths
                        are taken from the current folder, not from FILE's).
      --intersect=FILE  Write only the lines that also occur in FILE. May be
                        given more than once: a line must be in every FILE.
  -D, --duplicates=FILE
                        Write every removed occurrence to FILE: each line not
                        written because an equal line was, in input order,
                        with the output's line end. Without -x and
                        --intersect, the output and FILE together hold the
                        input's lines exactly.
                        -D works at every size; the lists of -x and
                        --intersect must fit in half the memory limit (-m),
                        the input need not.

Resources:
  -j, --threads=N       Use N threads. The default is the number of CPUs this
                        process may run on (taskset and container limits
                        count).
  -m, --memory=SIZE     Use at most SIZE of memory, written as for 'sort -S':
                        bytes, a number followed by K, M, G or T (1024-based;
                        KB, MB, GB, TB are 1000-based), a fraction before the
                        unit as 1.5G, or a share of the memory as 50%. When
                        the distinct lines outgrow it, they are written to
                        disk as sorted runs and merged at the end.
                        The default is three quarters of the memory really
                        available: the cgroup's limit when there is one,
                        otherwise MemAvailable.
  -T, --temp-dir=DIR    Put the spilled runs in DIR instead of $TMPDIR, or
                        /tmp (one nameless file, gone on every exit).

Reporting:
  -v, --verbose         Print the figures of the run on standard error.
  -q, --quiet           Print no figures and no progress line (the default
                        prints no figures but for --window).
      --timings         Print the figures and the time of each phase on
                        standard error.
  -h, --help            Show this help and exit.
  -V, --version         Show the version and exit.

A run that succeeds prints nothing but its output, as 'sort' does. With -v,
--timings or --window (unless -q), the figures of the run go to standard
error, in the window's words:
  Lines: N
  Duplicates: N
  Unique Items: N
  Dupes removed in X secs!
With -x or --intersect, two more before the last: "Excluded: N", the distinct
lines left out, and "Written: N" (with -d or -u, only "Written: N"). The
seconds are those of the whole run, reading included (with --window, the
window's: its removal run).
On a terminal, a run that takes longer than a second shows one progress line
on standard error: its phase (reading, deduplicating, writing, ...), lines per
second and the time left where the input's size is known. It is redrawn in
place and erased at the end, and not drawn when the output goes to the same
terminal.

Long options may be abbreviated to any unique prefix (--keep, --out=FILE).
Options may stand anywhere; '--' ends them (for a FILE named like an option).

Exit status:
  0  done
  1  a failure during the work (a file that cannot be read or written, out
     of memory or disk space); the message names the file and the cause.
     Also when the new output is in place but syncing its folder failed, so
     that it may not survive a crash: the message says so
  2  a usage error (unknown option, bad value, options that do not combine)
  128+N  ended by signal N, as a shell shows it (SIGINT 130, SIGTERM 143,
     SIGKILL 137); the output is left as it was, with nothing beside it
     (see -o)
A closed pipe on standard output ('brisk-dedupe list | head') ends the run
quietly by SIGPIPE (141), as 'sort' does.

Environment: TMPDIR is the folder of the temporary files unless -T; the
locale is not used (no LC_ALL, LC_COLLATE or LANG changes any order or byte).
)";
}

// Gives the program's name and version as one line with its line feed. kProgram is made a
// std::string first so that '+' joins text; the version and the line feed around it are adjacent
// literals.
std::string VersionText() {
    return std::string(kProgram) + " " BRISK_VERSION "\n";
}

// Two lines, each ended, meant to follow an error message that has ended its own line. Besides
// main, Run prints it when the output and '--duplicates' turn out to be one file.
std::string UsageHint() {
    return "Usage: brisk-dedupe [OPTION]... [FILE]...\nTry 'brisk-dedupe --help' for more "
           "information.\n";
}

}  // namespace brisk::cli
