// Running brisk-dedupe as a child process for the command line's tests:
// its standard input from a file or a pipe, its standard output and error
// collected; the pattern of its figures.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temporary_output.h"

namespace brisk::cli_test {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test_support::ReadFile;
using test_support::TemporariesIn;
using test_support::Wait;
using test_support::WriteFile;
using Dir = test_support::TempDir;
using Result = test_support::ChildResult;

// A child's standard input: a file, or the read end of a pipe (fd).
struct Stdin {
    std::optional<fs::path> file;
    int fd = -1;
};

// brisk-dedupe and its arguments.
inline std::vector<std::string> Brisk(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BRISK_DEDUPE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline test_support::ChildStdio Stdio(const Stdin& in, int stdoutFd) {
    test_support::ChildStdio io;
    io.stdinFile = in.file;
    io.stdinFd = in.fd;
    io.stdoutFd = stdoutFd;
    return io;
}

inline pid_t Spawn(const std::vector<std::string>& args, const Stdin& in, const fs::path& outFile,
                   const fs::path& errFile, int stdoutFd = -1) {
    test_support::ChildStdio io = Stdio(in, stdoutFd);
    io.stdoutFile = outFile;
    io.stderrFile = errFile;
    return test_support::SpawnChild(Brisk(args), io);
}

// Runs brisk-dedupe with `args`; standard output and error are collected.
inline Result RunCli(const std::vector<std::string>& args, const Stdin& in = {},
                     int stdoutFd = -1) {
    return test_support::RunChild(Brisk(args), Stdio(in, stdoutFd));
}

// prefix followed by n in decimal.
inline std::string Numbered(const char* prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// The figures block that a run prints on standard error.
inline std::string FiguresPattern(int lines, int unique) {
    return "Lines: " + std::to_string(lines) + "\nDuplicates: " + std::to_string(lines - unique) +
           "\nUnique Items: " + std::to_string(unique) +
           "\nDupes removed in (0|[1-9][0-9]*|[0-9]+\\.[0-9]{0,2}[1-9]) secs!\n";
}

// The warning of --window about `input` (as the run names it: a path, or
// "standard input") when its text has LF line ends but no CR LF, as a
// pattern; empty when it has none to give.
inline std::string WindowLfWarning(const std::string& input, const std::string& text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos || (lf > 0 && text[lf - 1] == '\r') ||
        text.find("\r\n") != std::string::npos) {
        return "";
    }
    return "brisk-dedupe: warning: " +
           std::regex_replace(input, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           " has LF line ends but no CR LF; --window cuts at CR LF only, as the window does, so it "
           "is read as one line \\(without --window each input is cut at its own line end\\)\n";
}

inline bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Single quotes for the shell.
inline std::string Quote(const std::string& s) {
    std::string q(1, '\'');
    for (const char c : s) {
        if (c == '\'') {
            q.append("'\\''");
        } else {
            q.push_back(c);
        }
    }
    q.push_back('\'');
    return q;
}

// Runs a shell command; its standard output goes to `out`, its standard
// error to `err`. Returns the exit status.
inline int Shell(const std::string& command, const fs::path& out, const fs::path& err) {
    const std::string line =
        "(" + command + ") > " + Quote(out.string()) + " 2> " + Quote(err.string());
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brisk::cli_test
