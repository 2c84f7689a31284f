// Running brisk-dedupe as a child process for the command line's tests:
// its standard input from a file or a pipe, its standard output and error
// collected; small file and folder helpers; the pattern of its figures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace brisk::cli_test {

namespace fs = std::filesystem;
using namespace std::string_literals;

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Result {
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;    // standard output
    std::string err;    // standard error
};

// A child's standard input: a file, or the read end of a pipe (fd).
struct Stdin {
    std::optional<fs::path> file;
    int fd = -1;
};

class Dir {
  public:
    Dir() {
        std::string templ = (fs::temp_directory_path() / "brisk-cli-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~Dir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // The names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    fs::path path_;
};

// Starts the program argv[0] (a path) with the arguments after it; standard
// output and error into files, or onto the descriptors given.
inline pid_t SpawnProgram(const std::vector<std::string>& argv, const Stdin& in,
                          const fs::path& outFile, const fs::path& errFile, int stdoutFd = -1,
                          int stderrFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.file) {
        posix_spawn_file_actions_addopen(&actions, 0, in.file->c_str(), O_RDONLY, 0);
    } else if (in.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    std::vector<std::string> copy = argv;
    std::vector<char*> cargv;
    cargv.reserve(copy.size() + 1);
    for (auto& a : copy) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return pid;
}

inline pid_t Spawn(const std::vector<std::string>& args, const Stdin& in, const fs::path& outFile,
                   const fs::path& errFile, int stdoutFd = -1) {
    std::vector<std::string> argv = {BRISK_DEDUPE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return SpawnProgram(argv, in, outFile, errFile, stdoutFd);
}

inline int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Runs brisk-dedupe with `args`; standard output and error are collected.
inline Result RunCli(const std::vector<std::string>& args, const Stdin& in = {},
                     int stdoutFd = -1) {
    const Dir capture;
    const pid_t pid = Spawn(args, in, capture / "stdout", capture / "stderr", stdoutFd);
    Result r;
    r.exitCode = Wait(pid);
    r.out = stdoutFd >= 0 ? "" : ReadFile(capture / "stdout");
    r.err = ReadFile(capture / "stderr");
    return r;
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

inline bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

}  // namespace brisk::cli_test
