// Running a program as a child process for the tests: its standard input
// from a file, a descriptor or /dev/null, its standard output into a file or
// a descriptor, its standard error into a file or a descriptor; its exit
// status, or 128 plus the signal that ended it, as a shell reports it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace brisk::test_support {

struct ChildStdio {
    std::optional<fs::path> stdinFile;  // else stdinFd, else /dev/null
    int stdinFd = -1;
    fs::path stdoutFile;  // used unless stdoutFd is given
    int stdoutFd = -1;
    fs::path stderrFile;  // empty: /dev/null; used unless stderrFd is given
    int stderrFd = -1;
    fs::path cwd;  // empty: the caller's
};

// Starts argv[0] (looked up in PATH when it has no slash); throws when it
// cannot be started.
inline pid_t SpawnChild(const std::vector<std::string>& argv, const ChildStdio& io) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (io.stdinFile) {
        posix_spawn_file_actions_addopen(&actions, 0, io.stdinFile->c_str(), O_RDONLY, 0);
    } else if (io.stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, io.stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (io.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, io.stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, io.stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (io.stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, io.stderrFd, 2);
    } else {
        const fs::path err = io.stderrFile.empty() ? fs::path("/dev/null") : io.stderrFile;
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    if (!io.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, io.cwd.c_str());
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 1);
    for (std::string& a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Waits for the child: its exit status, or 128 + the signal that ended it.
inline int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

struct ChildResult {
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;    // standard output (empty when it went to a descriptor)
    std::string err;    // standard error
};

// Runs argv to its end; standard output (unless io gives a descriptor) and
// standard error are collected.
inline ChildResult RunChild(const std::vector<std::string>& argv, ChildStdio io = {}) {
    const TempDir capture;
    if (io.stdoutFd < 0) {
        io.stdoutFile = capture / "stdout";
    }
    io.stderrFile = capture / "stderr";
    ChildResult r;
    r.exitCode = Wait(SpawnChild(argv, io));
    r.out = io.stdoutFd < 0 ? ReadFile(capture / "stdout") : "";
    r.err = ReadFile(capture / "stderr");
    return r;
}

}  // namespace brisk::test_support
