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

#include "cli/figures.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "stable_sort/mod_stable_quick.h"
#include "word_input/mod_general.h"
#include "word_input/text.h"
#include "word_input/word_list.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"
#include "word_output/termination_cleanup.h"

namespace {

using brisk::cli::kExitDone;
using brisk::cli::kExitFailure;
using brisk::cli::kExitUsage;
using brisk::cli::kProgram;
using Clock = std::chrono::steady_clock;

// Standard input, output and error that were closed when the program
// started. Each is reopened on /dev/null first, so that no file that the run
// opens (the temporary output above all) takes its number and is then read
// as standard input or written as standard error.
bool g_closedAtStart[3] = {false, false, false};

void InstallSignalHandlers() {
    // An interrupt, a terminate, a hang-up or a quit removes the output's
    // temporary file before the program ends with 128 + the signal.
    brisk::InstallTerminationCleanup();
    // A closed pipe is reported as the write error EPIPE, like any other;
    // a file size limit (ulimit -f) as the write error EFBIG.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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

brisk::LineWriter OpenWriter(const brisk::cli::Options& o, brisk::LineEnd lineEnd) {
    if (o.output == "-") {
        if (g_closedAtStart[STDOUT_FILENO]) {
            throw brisk::OutputError("standard output", std::strerror(EBADF));
        }
        return brisk::LineWriter::ToStandardOutput(lineEnd);
    }
    return brisk::LineWriter(o.output, lineEnd);
}

int Run(const brisk::cli::Options& o) {
    InstallSignalHandlers();
    const bool progressWanted = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    const std::string inputName = Describe(o.input, false);
    const brisk::LineEnd lineEnd = o.lf ? brisk::LineEnd::Lf : brisk::LineEnd::CrLf;

    // An input that cannot be opened is named before the output is touched.
    // A FIFO is only tested, not opened: an open here would take the data of
    // a writer that is already waiting, and the close would break its pipe.
    if (o.input != "-") {
        // /dev/stdin and its kin while standard input is closed would read
        // the stand-in /dev/null: an empty list, and an empty output.
        if (brisk::NamesStandInDescriptor(o.input)) {
            PrintError(inputName, std::strerror(EBADF));
            return kExitFailure;
        }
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
    // The display's line is ended when a signal ends the run.
    brisk::SetTerminationNote(progressWanted ? "\n" : nullptr);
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

        const auto splitStart = Clock::now();
        progress.Phase("splitting");
        brisk::WordList words;
        brisk::SplitText(text, words, o.lf ? std::u16string_view(u"\n") : brisk::kCrLf, -1, 0, u"");
        text.reset();  // the list holds the text from here on
        const std::int32_t total = words.Count();
        const std::int32_t first = words.Lower();
        const std::int32_t last = words.Upper();

        // The removal run proper, timed as the window times it.
        const auto runStart = Clock::now();
        progress.Phase("sorting");
        brisk::IndexArray order;
        if (total > 0) {
            if (o.keepOrder) {
                order.Create(first, last);
                brisk::modStableQuick::StableSortIndexed(words, order, first, last);
            } else {
                brisk::modStableQuick::StableSort(words, first, last);
            }
        }

        const auto writeStart = Clock::now();
        progress.Phase("writing");
        failingFile = Describe(o.output, true);
        std::int32_t unique = 0;
        if (total > 0) {
            unique = o.keepOrder ? brisk::WriteUniqueInOrder(words, order, first, last, *writer)
                                 : brisk::WriteSortedUnique(words, first, last, *writer);
        }
        writer->Commit();
        const auto end = Clock::now();
        progress.Stop();

        if (!o.quiet) {
            std::fputs(brisk::cli::RunFigures(total, unique, Seconds(runStart, end)).c_str(),
                       stderr);
        }
        if (o.timings) {
            std::fprintf(stderr, "Timings: read %.3f s, split %.3f s, sort %.3f s, write %.3f s\n",
                         Seconds(readStart, splitStart), Seconds(splitStart, runStart),
                         Seconds(runStart, writeStart), Seconds(writeStart, end));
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
    return kExitFailure;
}

void ReserveStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            g_closedAtStart[fd] = true;
            brisk::MarkStandInDescriptor(fd);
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
