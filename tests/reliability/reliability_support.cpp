/*
 * Forks and executes the program under test, waits for it by polling, and hands back what it wrote
 * and how it ended. The parent prepares the argument list and capture paths before the fork. The
 * child then changes user, opens its streams, closes descriptors and sets limits, in that order,
 * before the exec. Output travels through files in a temporary folder, so a chatty child cannot
 * block on a full pipe. The fingerprint functions stand apart and share no state with a run.
 */
#include "reliability_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/reference_model.h"
#include "word_input/code_page.h"

#ifndef BRISK_DEDUPE_PATH
#error "BRISK_DEDUPE_PATH must name the brisk-dedupe binary"
#endif

namespace brisk::reliability {

// The standard promises equal results only within one execution, so never store these hashes
// between runs.
std::uint64_t ContentHash(const std::string& bytes) {
    // The library's hash of a string: 64 bits, and fast also in a debug build.
    return std::hash<std::string>{}(bytes);
}

// Any stat failure yields the default value, so two failed looks compare equal. Access time is
// left out because reading the file here may change it.
Fingerprint FingerprintOf(const fs::path& p) {
    Fingerprint f;
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) {
        return f;
    }
    f.exists = true;
    f.size = static_cast<std::uint64_t>(info.st_size);
    f.inode = info.st_ino;
    f.mtimeNs = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    f.mode = info.st_mode;
    // Only regular files are read: a FIFO could block and a device may never end.
    if (S_ISREG(info.st_mode)) {
        f.hash = ContentHash(ReadFile(p));
    }
    return f;
}

namespace {

[[noreturn]] void ChildFail(const char* what) {
    // Saved first, because building the text may change errno.
    const int error = errno;
    const std::string text =
        std::string("child setup: ") + what + ": " + std::strerror(error) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(125);
}

}  // namespace

RunResult RunDedupe(const RunOptions& options) {
    const Dir capture;
    const fs::path outPath = capture / "stdout";
    const fs::path errPath = capture / "stderr";
    const fs::path memPath = capture / "memory";
    if (options.asNobody) {
        // The child writes its captures as the other user.
        fs::permissions(capture.path(), fs::perms::all);
    }

    std::vector<std::string> argv;
    if (options.measureMemory) {
        argv = {"/usr/bin/time", "-f", "%M", "-o", memPath.string()};
    }
    argv.emplace_back(BRISK_DEDUPE_PATH);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // These pointers lead into the strings of argv, which must not change from here until the
    // exec.
    std::vector<char*> cargv;
    for (std::string& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    const std::string stdinPath = options.stdinFile ? options.stdinFile->string() : "/dev/null";

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that dies must not leave the program waiting on a FIFO forever.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.asNobody) {
            // The user goes last: once root is given up, the two group calls would be refused.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ChildFail("setuid");
            }
        }
        // Opened after the change of user, so permissions are checked as that user.
        const int in = ::open(stdinPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) {
            ChildFail("open");
        }
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Closed only after the dup2 calls, which would otherwise fill these numbers again.
        for (const int fd : options.closed) {
            ::close(fd);
        }
        if (options.addressSpaceLimit) {
            const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) {
                ChildFail("setrlimit");
            }
        }
        if (options.fileSizeLimit) {
            // This limit also covers the capture files, since the exec keeps it.
            const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ChildFail("setrlimit");
            }
        }
        ::execv(cargv[0], cargv.data());
        ChildFail("execv");
    }

    ::setpgid(pid, pid);  // also here, so that a signal can go to the group at once
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The final wait reaps the child, so a timeout normally shows as 128 + 9 = 137 with
            // timedOut set.
            r.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        if (options.signalWhen && !r.signalSent) {
            if (const int sig = options.signalWhen(pid); sig != 0) {
                // The program itself, not /usr/bin/time around it.
                ::kill(-pid, sig);
                r.signalSent = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Exit status 1 stays 1; death by SIGINT (2) gives 130.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    if (options.measureMemory) {
        const std::string mem = ReadFile(memPath);
        // Right when the report is one line: for "5120\n" the search below skips the final
        // newline, finds no other and leaves 5120 standing.
        r.peakKb = std::strtoull(mem.c_str(), nullptr, 10);
        // time(1) reports a program killed by a signal in its first line.
        const std::size_t lastLine = mem.find_last_of('\n', mem.size() >= 2 ? mem.size() - 2 : 0);
        if (lastLine != std::string::npos) {
            r.peakKb = std::strtoull(mem.c_str() + lastLine + 1, nullptr, 10);
        }
    }
    return r;
}

std::string ModelOutput(const std::string& input, bool keepOrder, const std::string& lineEnd,
                        bool finalEndEndsLine, bool byteOrder) {
    return reference::Output(input, keepOrder, lineEnd, nullptr, finalEndEndsLine, byteOrder);
}

}  // namespace brisk::reliability
