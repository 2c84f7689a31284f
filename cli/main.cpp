// brisk-dedupe: removes duplicate lines from a word list from the command
// line, with the same engine and the same output as the window program.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source/byte_source.h"
#include "cli/fast_engine.h"
#include "cli/figures.h"
#include "cli/input_lists.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/run_limits.h"
#include "cli/temp_folder.h"
#include "stable_sort/mod_stable_quick.h"
#include "stream_dedupe/memory_limit.h"
#include "stream_dedupe/spill_runs.h"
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

// Names a file in a message: standard input or output for "-", '' for an
// empty path, which would otherwise leave the message without a name.
std::string Describe(const std::string& path, bool output) {
    if (path == "-") {
        return output ? "standard output" : "standard input";
    }
    if (path.empty()) {
        return "''";
    }
    return path;
}

void PrintError(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), cause.c_str());
}

// When the run began: the figures' seconds count from here, reading included.
Clock::time_point g_runStart = Clock::now();

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The output's writer; nullopt is standard output.
brisk::LineWriter OpenWriter(const std::optional<std::string>& path, brisk::LineEnd lineEnd) {
    if (!path) {
        if (g_closedAtStart[STDOUT_FILENO]) {
            throw brisk::OutputError("standard output", std::strerror(EBADF));
        }
        return brisk::LineWriter::ToStandardOutput(lineEnd);
    }
    return brisk::LineWriter(*path, lineEnd);
}

// An input that cannot be opened is named before the output is touched. A
// FIFO is only tested, not opened: an open here would take the data of a
// writer that is already waiting, and the close would break its pipe.
bool CheckReadable(const std::string& path) {
    if (path == "-") {
        return true;
    }
    // /dev/stdin and its kin while standard input is closed would read the
    // stand-in /dev/null: an empty list, and an empty output.
    if (brisk::NamesStandInDescriptor(path)) {
        PrintError(Describe(path, false), std::strerror(EBADF));
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
            PrintError(Describe(path, false), std::strerror(errno));
            return false;
        }
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintError(Describe(path, false), std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// True when two paths name one file: the same file when both exist, else
// the same place once links and "." and ".." are resolved.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) {
        return true;
    }
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) {
        return false;
    }
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

// The input of --window whole, as the window's reader reads it.
std::shared_ptr<const brisk::Text> ReadInput(const std::string& path) {
    if (path == "-") {
        if (g_closedAtStart[STDIN_FILENO]) {
            throw brisk::ReadError("-", std::strerror(EBADF));
        }
        return brisk::ReadTextStream(STDIN_FILENO, "-");
    }
    return brisk::ReadTextFile(path);
}

// The line end of an input: the one given, or the one its first LF shows
// (LF for a text without any).
brisk::LineEnd SegmentLineEnd(const brisk::cli::Options& o, std::string_view bytes) {
    switch (o.eol) {
        case brisk::cli::EolMode::CrLf:
            return brisk::LineEnd::CrLf;
        case brisk::cli::EolMode::Lf:
        case brisk::cli::EolMode::Any:
            return brisk::LineEnd::Lf;
        case brisk::cli::EolMode::Nul:
            return brisk::LineEnd::Nul;
        case brisk::cli::EolMode::Auto:
            break;
    }
    const void* lf = bytes.empty() ? nullptr : std::memchr(bytes.data(), '\n', bytes.size());
    return lf != nullptr && lf != bytes.data() && static_cast<const char*>(lf)[-1] == '\r'
               ? brisk::LineEnd::CrLf
               : brisk::LineEnd::Lf;
}

// --window cuts at CR LF only, as the window does: a Unix list (LF, never
// CR LF) is then one line. The run goes on as the window's would; the user
// is told once why its output is what it is (unless -q).
void WarnOfLfOnly(const std::string& path, std::string_view text, brisk::cli::Progress& progress) {
    const void* lf = text.empty() ? nullptr : std::memchr(text.data(), '\n', text.size());
    if (lf == nullptr || (lf != text.data() && static_cast<const char*>(lf)[-1] == '\r') ||
        text.find("\r\n") != std::string_view::npos) {
        return;
    }
    progress.Note(std::string(kProgram) + ": warning: " + Describe(path, false) +
                  " has LF line ends but no CR LF; --window cuts at CR LF only, as the window "
                  "does, so it is read as one line (without --window each input is cut at its "
                  "own line end)\n");
}

// True for a write to standard output that failed because its reader went
// away ('... | head'): the run then ends quietly, as sort's does.
bool IsClosedPipe(const brisk::OutputError& e) {
    return e.path() == "standard output" && e.reason() == std::strerror(EPIPE);
}

// Ends the process as a closed pipe ends a program that does not catch it,
// so that the shell sees what it sees of sort or cat.
[[noreturn]] void EndByClosedPipe() {
    std::fflush(stderr);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

// Sums the sizes of the inputs that are regular files; 0 when one is not,
// or is compressed (its size is not known before it ends).
std::uint64_t KnownInputBytes(const brisk::cli::Options& o) {
    std::uint64_t total = 0;
    for (const std::string& path : o.inputs) {
        struct stat info {};
        if (path == "-" || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            (!o.raw && brisk::input::EncodingOfFile(path) != brisk::input::Encoding::None)) {
            return 0;
        }
        total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

// Allocations from this size up are mapped of their own (M_MMAP_THRESHOLD,
// which glibc would otherwise raise as large blocks are freed).
constexpr int kMappedFrom = 256 << 10;

// A run on the streaming engine, from the opened output to the figures.
// Throws what the engine throws; an allocation that fails is reported here,
// since it is not the fault of any file.
int RunStream(const brisk::cli::Options& o, brisk::LineWriter& writer,
              brisk::LineWriter* duplicates, brisk::cli::Progress& progress) {
    const std::uint64_t limit = brisk::cli::MemoryLimit(o);
    // Large blocks (arena chunks, blocks, sort items) are mapped and
    // unmapped whole, so that what the run gives back after a spill leaves
    // the process, and its resident size follows what the limit counts.
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    if (brisk::cli::AddressSpaceShare(brisk::cli::ThreadCount(o)) != UINT64_MAX) {
        // Under an address-space limit every thread shares one heap: each
        // heap of its own would map 64 MiB of it at once.
        ::mallopt(M_ARENA_MAX, 1);
    }
    brisk::stream::ProgressState state;
    state.total.store(KnownInputBytes(o), std::memory_order_relaxed);
    progress.Follow(&state);
    const auto openPath = [&](const std::string& path) {
        if (path == "-" && g_closedAtStart[STDIN_FILENO]) {
            throw brisk::ReadError("-", std::strerror(EBADF));
        }
        return brisk::input::OpenByteSource(path, brisk::cli::SourceOptionsOf(o));
    };
    const auto open = [&](std::size_t i) { return openPath(o.inputs[i]); };
    // The lists of --intersect first, then those of --exclude.
    const auto openList = [&](std::size_t i) {
        return openPath(i < o.intersect.size() ? o.intersect[i]
                                               : o.exclude[i - o.intersect.size()]);
    };
    brisk::stream::RunFigures f;
    try {
        f = brisk::cli::RunStreamEngine(
            o, limit, open, openList, writer, duplicates,
            [&](brisk::LineEnd e) {
                if (o.eol == brisk::cli::EolMode::Auto) {
                    writer.SetLineEnd(e);
                    if (duplicates != nullptr) {
                        duplicates->SetLineEnd(e);
                    }
                }
            },
            &state);
    } catch (const std::bad_alloc&) {
        progress.Stop();
        std::fprintf(stderr,
                     "%s: not enough memory for the run within its limit of %s; a lower "
                     "--memory makes it spill to disk sooner\n",
                     kProgram, brisk::stream::FormatBytes(limit).c_str());
        return kExitFailure;
    }
    // The removed occurrences first: when they cannot be put in place, the
    // output (perhaps one of the inputs) is left as it was.
    if (duplicates != nullptr) {
        duplicates->Commit();
    }
    writer.Commit();
    const auto end = Clock::now();
    progress.Stop();
    if (o.figures()) {
        const auto optional = [](bool given, std::uint64_t n) {
            return given ? std::optional(static_cast<std::int64_t>(n)) : std::nullopt;
        };
        const auto lines = static_cast<std::int64_t>(f.lines);
        const auto distinct = static_cast<std::int64_t>(f.distinct);
        const double seconds = Seconds(g_runStart, end);
        const bool lists = !o.exclude.empty() || !o.intersect.empty();
        std::fputs(
            ((brisk::cli::FilterGiven(o) != nullptr)
                 ? brisk::cli::FilterFigures(
                       lines, optional(o.minLength || o.maxLength, f.dropped), distinct,
                       // Under -d or -u the lines left out are not
                       // only the lists' doing.
                       optional(lists && o.keep == brisk::cli::Keep::All, f.distinct - f.unique),
                       optional(lists || o.keep != brisk::cli::Keep::All, f.unique), seconds)
             : !lists ? brisk::cli::RunFigures(lines, distinct, seconds)
                      : brisk::cli::SetFigures(lines, distinct, static_cast<std::int64_t>(f.unique),
                                               seconds))
                .c_str(),
            stderr);
    }
    if (o.timings) {
        std::fputs(brisk::cli::StreamTimings(f).c_str(), stderr);
    }
    return kExitDone;
}

int Run(const brisk::cli::Options& o) {
    InstallSignalHandlers();
    g_runStart = Clock::now();
    std::vector<std::string> outputs = {o.output.value_or("-")};
    if (o.duplicates) {
        outputs.push_back(*o.duplicates);
    }
    const bool progressWanted = brisk::cli::ProgressWanted(o.quiet, outputs);
    for (const auto* paths : {&o.inputs, &o.exclude, &o.intersect}) {
        for (const std::string& path : *paths) {
            if (!CheckReadable(path)) {
                return kExitFailure;
            }
        }
    }
    // A list read from standard input that was closed at the start would be
    // the stand-in /dev/null: an empty list, silently.
    for (const auto* paths : {&o.exclude, &o.intersect}) {
        if (g_closedAtStart[STDIN_FILENO] &&
            std::find(paths->begin(), paths->end(), "-") != paths->end()) {
            PrintError("standard input", std::strerror(EBADF));
            return kExitFailure;
        }
    }
    if (o.duplicates && *o.duplicates != "-" && o.output && SameFile(*o.output, *o.duplicates)) {
        std::fprintf(stderr, "%s: '--duplicates' and the output name the same file, %s\n%s",
                     kProgram, Describe(*o.output, true).c_str(), brisk::cli::UsageHint().c_str());
        return kExitUsage;
    }

    brisk::cli::Progress progress(progressWanted);
    // The display's line is erased when a signal ends the run.
    brisk::SetTerminationNote(progressWanted ? brisk::cli::kEraseLine : nullptr);
    std::string failingFile = Describe(o.inputs.front(), false);
    bool closedPipe = false;
    try {
        std::optional<brisk::LineWriter> writer;
        const auto readStart = Clock::now();
        progress.Phase("reading");
        // The output is opened before any input is read, so that one that
        // cannot be written is reported before any work; under --eol=auto
        // its line end is set once the first input shows it.
        failingFile = o.output ? Describe(*o.output, true) : "standard output";
        writer.emplace(OpenWriter(o.output, SegmentLineEnd(o, {})));
        // The removed occurrences likewise; "-" is standard output.
        std::optional<brisk::LineWriter> duplicates;
        if (o.duplicates) {
            const std::optional<std::string> path =
                *o.duplicates == "-" ? std::nullopt : o.duplicates;
            failingFile = path ? Describe(*path, true) : "standard output";
            duplicates.emplace(OpenWriter(path, SegmentLineEnd(o, {})));
        }
        failingFile = Describe(o.inputs.front(), false);
        if (brisk::cli::StreamEngineTakes(o)) {
            return RunStream(o, *writer, duplicates ? &*duplicates : nullptr, progress);
        }
        // --window: the window's reader, the input whole; the output takes
        // its line end unless one is given.
        std::shared_ptr<const brisk::Text> text = ReadInput(o.inputs.front());
        if (o.eol == brisk::cli::EolMode::Auto) {
            writer->SetLineEnd(SegmentLineEnd(o, text->view()));
        }

        // --window: the window's own call, its limits and its cutting.
        const auto splitStart = Clock::now();
        progress.Phase("splitting");
        failingFile = Describe(o.inputs.front(), false);
        if (!o.quiet) {
            WarnOfLfOnly(o.inputs.front(), text->view(), progress);
        }
        brisk::WordList words;
        brisk::SplitText(text, words, brisk::kCrLf, -1, 0, u"");
        text.reset();  // the list holds the text from here on
        const std::int32_t total = words.Count();
        const std::int32_t first = words.Lower();
        const std::int32_t last = words.Upper();

        // The removal run proper, timed as the window times it.
        brisk::modStableQuick::SetSortThreads(o.threads);
        const auto runStart = Clock::now();
        progress.Phase("sorting");
        brisk::IndexArray order;
        if (total > 0) {
            if (o.keepOrder()) {
                order.Create(first, last);
                brisk::modStableQuick::StableSortIndexed(words, order, first, last);
            } else {
                brisk::modStableQuick::StableSort(words, first, last);
            }
        }

        const auto writeStart = Clock::now();
        progress.Phase("writing");
        failingFile = o.output ? Describe(*o.output, true) : "standard output";
        std::int32_t unique = 0;
        if (total > 0) {
            unique = o.keepOrder() ? brisk::WriteUniqueInOrder(words, order, first, last, *writer)
                                   : brisk::WriteSortedUnique(words, first, last, *writer);
        }
        writer->Commit();
        const auto end = Clock::now();
        progress.Stop();

        if (o.figures()) {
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
        if (IsClosedPipe(e)) {
            closedPipe = true;
        } else {
            PrintError(Describe(e.path(), true), e.reason());
        }
    } catch (const brisk::stream::ListsTooLargeError& e) {
        progress.Stop();
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    } catch (const brisk::stream::LineTooLongError& e) {
        progress.Stop();
        PrintError(Describe(e.input(), false), e.what());
    } catch (const brisk::stream::TempFolderError& e) {
        progress.Stop();
        PrintError(Describe(e.folder(), false),
                   brisk::cli::TempFolderReason(e.folder(), e.reason()));
    } catch (const brisk::TooManyLinesError& e) {
        progress.Stop();
        PrintError(failingFile, e.what());
    } catch (const std::bad_alloc&) {
        progress.Stop();
        PrintError(failingFile, "not enough memory");
    } catch (const std::exception& e) {
        progress.Stop();
        PrintError(failingFile, e.what());
    }
    if (closedPipe) {
        EndByClosedPipe();
    }
    return kExitFailure;
}

// Writes --help or --version to standard output; a write error is a failure
// (exit 1) that is reported, as coreutils reports it.
int PrintInformation(const std::string& text) {
    std::signal(SIGPIPE, SIG_IGN);
    if (g_closedAtStart[STDOUT_FILENO]) {
        PrintError("standard output", std::strerror(EBADF));
        return kExitFailure;
    }
    errno = 0;
    const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written) {
        PrintError("standard output", std::strerror(errno != 0 ? errno : EIO));
        return kExitFailure;
    }
    return kExitDone;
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
            return PrintInformation(brisk::cli::HelpText());
        case brisk::cli::Action::Version:
            return PrintInformation(brisk::cli::VersionText());
        case brisk::cli::Action::UsageError:
            std::fprintf(stderr, "%s: %s\n%s", kProgram, parsed.error.c_str(),
                         brisk::cli::UsageHint().c_str());
            return kExitUsage;
        case brisk::cli::Action::Run:
            break;
    }
    brisk::cli::Options options = parsed.options;
    if (const auto problem = brisk::cli::ExpandLists(options, g_closedAtStart[STDIN_FILENO])) {
        std::fprintf(stderr, "%s: %s\n", kProgram, problem->message.c_str());
        return problem->status;
    }
    return Run(options);
}
