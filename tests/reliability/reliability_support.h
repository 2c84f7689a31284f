// Helpers of the reliability tests: running brisk-dedupe as a child process
// with limits, another user, a timeout and a signal to send; fingerprints of
// files (size, content hash, inode, modification time) to prove that a file
// was left alone; and a plain model of the program's output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/sanitizers.h"

namespace brisk::reliability {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::WriteFile;

// Everything that changes when a file is written, replaced or touched.
struct Fingerprint {
    bool exists = false;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;  // 64-bit hash of the contents
    ino_t inode = 0;
    std::int64_t mtimeNs = 0;
    mode_t mode = 0;
    bool operator==(const Fingerprint&) const = default;
};
Fingerprint FingerprintOf(const fs::path& p);
std::uint64_t ContentHash(const std::string& bytes);

// A folder of its own, removed with everything in it.
using Dir = test_support::TempDir;

struct RunOptions {
    std::vector<std::string> args;
    std::optional<fs::path> stdinFile;               // default: /dev/null
    std::optional<std::uint64_t> addressSpaceLimit;  // RLIMIT_AS in bytes (ulimit -v)
    std::optional<std::uint64_t> fileSizeLimit;      // RLIMIT_FSIZE in bytes (ulimit -f)
    bool asNobody = false;                           // run as user and group 65534
    std::chrono::milliseconds timeout{60000};
    // Called about every 2 ms while the child runs, with its process id (the
    // program's, unless measureMemory puts time(1) around it); returning a
    // signal number sends it once.
    std::function<int(pid_t)> signalWhen;
    std::vector<int> closed;  // standard descriptors closed in the child (0, 1, 2)
    // Wrap the command in /usr/bin/time -f %M and report the peak memory.
    bool measureMemory = false;

    explicit RunOptions(std::vector<std::string> arguments) : args(std::move(arguments)) {}
    RunOptions& Stdin(const fs::path& p) {
        stdinFile = p;
        return *this;
    }
    RunOptions& Limit(std::uint64_t bytes) {
        addressSpaceLimit = bytes;
        return *this;
    }
    RunOptions& FileSizeLimit(std::uint64_t bytes) {
        fileSizeLimit = bytes;
        return *this;
    }
    RunOptions& AsNobody(bool yes) {
        asNobody = yes;
        return *this;
    }
    RunOptions& Timeout(std::chrono::milliseconds t) {
        timeout = t;
        return *this;
    }
    RunOptions& SignalWhen(std::function<int()> f) {
        signalWhen = [f = std::move(f)](pid_t) { return f(); };
        return *this;
    }
    // Same, the condition given the program's process id.
    RunOptions& SignalWhen(std::function<int(pid_t)> f) {
        signalWhen = std::move(f);
        return *this;
    }
    RunOptions& Closed(int fd) {
        closed.push_back(fd);
        return *this;
    }
    RunOptions& MeasureMemory() {
        measureMemory = true;
        return *this;
    }
};

struct RunResult {
    int exitCode = -1;  // exit status, or 128 + the signal that ended it
    bool timedOut = false;
    bool signalSent = false;
    std::string out;
    std::string err;
    std::uint64_t peakKb = 0;  // with measureMemory
};

RunResult RunDedupe(const RunOptions& options);

// The output the program must give: the lines cut at the line end, each
// distinct line once, sorted in binary order of the codes or in input order
// of first occurrence, each followed by the line end. By default the
// window's run: CR LF, a final line end begins an empty last line; with
// `finalEndEndsLine`, the command line's own cutting. Alphabetised in the
// window's order, or with `byteOrder` in byte order.
std::string ModelOutput(const std::string& input, bool keepOrder,
                        const std::string& lineEnd = "\r\n", bool finalEndEndsLine = false,
                        bool byteOrder = false);

// Under AddressSanitizer an address-space limit cannot be set (the
// sanitizer reserves terabytes up front).
using brisk::test_support::UnderAddressSanitizer;

}  // namespace brisk::reliability
