#include "cli/options.h"

#include <charconv>
#include <string_view>

namespace brisk::cli {

namespace {

Parsed Usage(std::string reason) {
    Parsed p;
    p.action = Action::UsageError;
    p.error = std::move(reason);
    return p;
}

// The value of -j: a whole number from 1 to kMostThreads.
constexpr unsigned kMostThreads = 1024;
bool ParseThreads(std::string_view text, unsigned& threads) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > kMostThreads) {
        return false;
    }
    threads = value;
    return true;
}

}  // namespace

Parsed ParseArguments(const std::vector<std::string>& args) {
    Parsed parsed;
    parsed.action = Action::Run;
    Options& o = parsed.options;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    bool help = false;
    bool version = false;

    for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string& arg = args[a];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg.starts_with("--")) {
            const std::string_view name = std::string_view(arg).substr(2);
            if (name == "keep-order") {
                o.keepOrder = true;
            } else if (name == "lf") {
                o.lf = true;
            } else if (name == "quiet") {
                o.quiet = true;
            } else if (name == "timings") {
                o.timings = true;
            } else if (name == "threads" || name.starts_with("threads=")) {
                std::string_view value;
                if (name == "threads") {
                    if (a + 1 == args.size()) {
                        return Usage("option '--threads' needs a number");
                    }
                    value = args[++a];
                } else {
                    value = name.substr(8);
                }
                if (!ParseThreads(value, o.threads)) {
                    return Usage("invalid number of threads '" + std::string(value) + "'");
                }
            } else if (name == "help") {
                help = true;
            } else if (name == "version") {
                version = true;
            } else {
                return Usage("unknown option '" + arg + "'");
            }
        } else {
            for (std::size_t i = 1; i < arg.size(); ++i) {
                switch (arg[i]) {
                    case 'k':
                        o.keepOrder = true;
                        break;
                    case 'q':
                        o.quiet = true;
                        break;
                    case 'h':
                        help = true;
                        break;
                    case 'j': {
                        std::string_view value = std::string_view(arg).substr(i + 1);
                        if (value.empty()) {
                            if (a + 1 == args.size()) {
                                return Usage("option '-j' needs a number");
                            }
                            value = args[++a];
                        }
                        if (!ParseThreads(value, o.threads)) {
                            return Usage("invalid number of threads '" + std::string(value) + "'");
                        }
                        i = arg.size();
                        break;
                    }
                    default:
                        return Usage(std::string("unknown option '-") + arg[i] + "'");
                }
            }
        }
    }

    if (help) {
        parsed.action = Action::Help;
        return parsed;
    }
    if (version) {
        parsed.action = Action::Version;
        return parsed;
    }
    if (operands.size() < 2) {
        return Usage(operands.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
    }
    if (operands.size() > 2) {
        return Usage("too many operands, starting with '" + operands[2] + "'");
    }
    o.input = operands[0];
    o.output = operands[1];
    return parsed;
}

std::string HelpText() {
    return R"(Usage: brisk-dedupe [OPTIONS] INPUT OUTPUT

Removes duplicate lines from the word list INPUT and writes every distinct
line once to OUTPUT. Lines are compared exactly: letter case, blanks and every
byte count. By default the output is alphabetised: ascending binary order of
the characters (Windows-1252), every capital A-Z before every small a-z.
Lines are cut at CR LF and written with CR LF, as the window program does; a
file that ends with a line end has an empty last line, which is kept as one
line like any other.

INPUT may be '-' for standard input, OUTPUT '-' for standard output. OUTPUT is
written to a temporary file beside it and put in place only when complete, so
a failed or interrupted run leaves no partial OUTPUT and never harms INPUT,
even when INPUT and OUTPUT are the same file.

Options:
  -k, --keep-order  keep the first occurrence of each line, in input order,
                    instead of alphabetising
      --lf          cut lines at LF and write LF (Unix lists); a lone CR then
                    stays inside its line
  -j, --threads N   use N threads (default: every processor this process may
                    run on); -j 1 starts no thread
  -q, --quiet       print no figures on standard error
      --timings     also print the time of each phase (read, split: cutting
                    and hashing, sort, write) on standard error
  -h, --help        show this help and exit
      --version     show the version and exit
  --                end of options (for an INPUT whose name starts with '-')

Unless --quiet, the figures of the run go to standard error:
  Lines: N, Duplicates: N, Unique Items: N, Dupes removed in X secs!
On a terminal, a progress line shows the phase of a run that takes longer
than a second.

Examples:
  brisk-dedupe words.txt words-unique.txt
  brisk-dedupe -k --lf list.txt - | head

Exit status:
  0  done
  1  a failure during the work (unreadable input, output not writable, too
     many lines, out of memory, interrupted)
  2  a usage error (unknown option, missing or extra operands)
)";
}

std::string VersionText() {
    return std::string(kProgram) + " " BRISK_VERSION "\n";
}

std::string UsageHint() {
    return "Usage: brisk-dedupe [OPTIONS] INPUT OUTPUT\nTry 'brisk-dedupe --help' for more "
           "information.\n";
}

}  // namespace brisk::cli
