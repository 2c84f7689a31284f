// The command line of brisk-dedupe: its options, the help text and the
// version line.
#pragma once

#include <string>
#include <vector>

namespace brisk::cli {

struct Options {
    bool keepOrder = false;  // first occurrence of each line, in input order
    bool lf = false;         // cut at LF and write LF instead of CR LF
    bool quiet = false;      // no figures on standard error
    bool timings = false;    // the time of each phase on standard error
    unsigned threads = 0;    // worker threads; 0: every processor the process may run on
    std::string input;       // "-" is standard input
    std::string output;      // "-" is standard output
};

enum class Action { Run, Help, Version, UsageError };

struct Parsed {
    Action action = Action::UsageError;
    Options options;
    std::string error;  // the reason of a usage error, without the program's name
};

// Reads the arguments after the program name. Short options may be grouped
// (-kq); "--" ends the options; a lone "-" is an operand.
Parsed ParseArguments(const std::vector<std::string>& args);

// The text of --help: usage, every option, an example, the exit codes.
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

}  // namespace brisk::cli
