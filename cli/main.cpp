// brisk-dedupe: removes duplicate lines from a word list from the command
// line, with the same engine and the same output as the window program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/fast_engine.h"
#include "cli/figures.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "word_input/mod_general.h"
#include "word_input/text.h"
#include "word_input/word_list.h"
#include "word_output/line_writer.h"

namespace {

using brisk::cli::kExitDone;
using brisk::cli::kExitFailure;
using brisk::cli::kExitUsage;
using brisk::cli::kProgram;
using Clock = std::chrono::steady_clock;

// The temporary file of the output writer while it exists, for the signal
// handler: an interrupted run must not leave it behind. Set and cleared with
// the termination signals blocked, read only by the handler.
char* volatile g_tempPath = nullptr;
volatile std::sig_atomic_t g_progressShown = 0;

// Standard input, output and error that were closed when the program
// started. Each is reopened on /dev/null first, so that no file that the run
// opens (the temporary output above all) takes its number and is then read
// as standard input or written as standard error.
bool g_closedAtStart[3] = {false, false, false};

extern "C" void OnTerminate(int signal) {
    const char* temp = g_tempPath;
    if (temp != nullptr) {
        ::unlink(temp);
    }
    if (g_progressShown != 0) {
        static const char kNewLine[] = "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kNewLine, 1);
    }
    ::_exit(128 + signal);
}

class TerminationSignals {
  public:
    TerminationSignals() {
        sigemptyset(&set_);
        for (const int signal : kHandled) {
            sigaddset(&set_, signal);
        }
    }
    void Install() const {
        struct sigaction action {};
        action.sa_handler = OnTerminate;
        action.sa_mask = set_;
        for (const int signal : kHandled) {
            sigaction(signal, &action, nullptr);
        }
        // A closed pipe is reported as the write error EPIPE, like any other;
        // a file size limit (ulimit -f) as the write error EFBIG.
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
    }
    void Block() const { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }
    void Unblock() const { pthread_sigmask(SIG_UNBLOCK, &set_, nullptr); }

  private:
    // The signals that end a run from outside: interrupt, terminate, the
    // terminal hung up, quit. Each would otherwise leave the temporary file.
    static constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t set_{};
};

const TerminationSignals& Signals() {
    static const TerminationSignals signals;
    return signals;
}

void RememberTemp(const std::string& path) {
    Signals().Block();
    char* old = g_tempPath;
    g_tempPath = path.empty() ? nullptr : ::strdup(path.c_str());
    std::free(old);
    Signals().Unblock();
}

std::string Describe(const std::string& path, bool output) {
    if (path.empty() || path == "-") {
        return output ? "standard output" : "standard input";
    }
    return path;
}

void PrintError(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), cause.c_str());
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Creates the writer with the termination signals held back, so that the
// handler always knows the temporary file once it exists.
brisk::LineWriter OpenWriter(const brisk::cli::Options& o, brisk::LineEnd lineEnd) {
    if (o.output == "-") {
        if (g_closedAtStart[STDOUT_FILENO]) {
            throw brisk::OutputError("standard output", std::strerror(EBADF));
        }
        return brisk::LineWriter::ToStandardOutput(lineEnd);
    }
    Signals().Block();
    try {
        brisk::LineWriter writer(o.output, lineEnd);
        RememberTemp(writer.temp_path());
        Signals().Unblock();
        return writer;
    } catch (...) {
        Signals().Unblock();
        throw;
    }
}

int Run(const brisk::cli::Options& o) {
    Signals().Install();
    const bool progressWanted = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    const std::string inputName = Describe(o.input, false);
    const brisk::LineEnd lineEnd = o.lf ? brisk::LineEnd::Lf : brisk::LineEnd::CrLf;

    // An input that cannot be opened is named before the output is touched.
    // A FIFO is only tested, not opened: an open here would take the data of
    // a writer that is already waiting, and the close would break its pipe.
    if (o.input != "-") {
        struct stat info {};
        if (::stat(o.input.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            if (::faccessat(AT_FDCWD, o.input.c_str(), R_OK, AT_EACCESS) != 0) {
                PrintError(inputName, std::strerror(errno));
                return kExitFailure;
            }
        } else {
            const int fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                PrintError(inputName, std::strerror(errno));
                return kExitFailure;
            }
            ::close(fd);
        }
    }

    brisk::cli::Progress progress(progressWanted);
    g_progressShown = progressWanted ? 1 : 0;
    std::string failingFile = inputName;
    try {
        // The output first: a folder that is missing or not writable is
        // reported before minutes of work, not after.
        std::optional<brisk::LineWriter> writer;
        failingFile = Describe(o.output, true);
        writer.emplace(OpenWriter(o, lineEnd));
        failingFile = inputName;

        const auto readStart = Clock::now();
        progress.Phase("reading");
        std::shared_ptr<const brisk::Text> text;
        if (o.input == "-") {
            if (g_closedAtStart[STDIN_FILENO]) {
                throw brisk::ReadError("-", std::strerror(EBADF));
            }
            text = brisk::ReadTextStream(STDIN_FILENO, "-");
        } else {
            text = brisk::ReadTextFile(o.input);
        }

        // The fast engine: the window's cutting (CR LF, or LF with --lf; a
        // final line end begins an empty last line), its output and figures.
        const auto runStart = Clock::now();
        progress.Phase("deduplicating");
        failingFile = Describe(o.output, true);
        const brisk::cli::FastRun run =
            brisk::cli::RunFastEngine({brisk::hash_dedupe::Segment{text->view(), lineEnd, true}},
                                      o.keepOrder, o.threads, *writer);
        writer->Commit();
        RememberTemp("");
        const auto end = Clock::now();
        progress.Stop();

        if (!o.quiet) {
            std::fputs(brisk::cli::RunFigures(static_cast<std::int64_t>(run.lines),
                                              static_cast<std::int64_t>(run.unique),
                                              Seconds(runStart, end))
                           .c_str(),
                       stderr);
        }
        if (o.timings) {
            std::fprintf(stderr, "Timings: read %.3f s, split %.3f s, sort %.3f s, write %.3f s\n",
                         Seconds(readStart, runStart), run.buildSeconds, run.collectSeconds,
                         Seconds(runStart, end) - run.buildSeconds - run.collectSeconds);
        }
        return kExitDone;
    } catch (const brisk::ReadError& e) {
        progress.Stop();
        PrintError(Describe(e.path(), false), e.reason());
    } catch (const brisk::OutputError& e) {
        progress.Stop();
        PrintError(Describe(e.path(), true), e.reason());
    } catch (const brisk::TooManyLinesError& e) {
        progress.Stop();
        PrintError(inputName, e.what());
    } catch (const std::bad_alloc&) {
        progress.Stop();
        PrintError(failingFile, "not enough memory");
    } catch (const std::exception& e) {
        progress.Stop();
        PrintError(failingFile, e.what());
    }
    RememberTemp("");
    return kExitFailure;
}

void ReserveStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            g_closedAtStart[fd] = true;
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ReserveStandardDescriptors();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const brisk::cli::Parsed parsed = brisk::cli::ParseArguments(args);
    switch (parsed.action) {
        case brisk::cli::Action::Help:
            std::fputs(brisk::cli::HelpText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? kExitDone : kExitFailure;
        case brisk::cli::Action::Version:
            std::fputs(brisk::cli::VersionText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? kExitDone : kExitFailure;
        case brisk::cli::Action::UsageError:
            std::fprintf(stderr, "%s: %s\n%s", kProgram, parsed.error.c_str(),
                         brisk::cli::UsageHint().c_str());
            return kExitUsage;
        case brisk::cli::Action::Run:
            break;
    }
    return Run(parsed.options);
}
