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
#include <string_view>
#include <vector>

#include "cli/figures.h"
#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/spill_run.h"
#include "partition_dedupe/block_store.h"
#include "partition_dedupe/memory_limit.h"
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

std::shared_ptr<const brisk::Text> ReadInput(const std::string& path) {
    if (path == "-") {
        if (g_closedAtStart[STDIN_FILENO]) {
            throw brisk::ReadError("-", std::strerror(EBADF));
        }
        return brisk::ReadTextStream(STDIN_FILENO, "-");
    }
    return brisk::ReadTextFile(path);
}

// The options that the engine of this build does not yet act upon: refused
// as a usage error rather than ignored.
const char* NotYetAvailable(const brisk::cli::Options& o) {
    if (o.count) {
        return "--count";
    }
    if (o.order == brisk::cli::Order::ByCount) {
        return "--by-count";
    }
    if (!o.exclude.empty()) {
        return "--exclude";
    }
    if (!o.intersect.empty()) {
        return "--intersect";
    }
    if (o.duplicates) {
        return "--duplicates";
    }
    return nullptr;
}

// The inputs read and joined into one text, each with its own cutting.
struct Loaded {
    std::shared_ptr<const brisk::Text> text;
    std::vector<brisk::cli::Segment> segments;
    brisk::LineEnd outputLineEnd = brisk::LineEnd::Lf;
};

brisk::LineEnd SegmentLineEnd(const brisk::cli::Options& o, std::string_view bytes,
                              bool* detected = nullptr) {
    switch (o.eol) {
        case brisk::cli::EolMode::CrLf:
            return brisk::LineEnd::CrLf;
        case brisk::cli::EolMode::Lf:
            return brisk::LineEnd::Lf;
        case brisk::cli::EolMode::Auto:
            break;
    }
    const std::optional<brisk::LineEnd> found = brisk::cli::DetectLineEnd(bytes);
    if (detected != nullptr) {
        *detected = found.has_value();
    }
    return found.value_or(brisk::LineEnd::Lf);
}

// Opens the output unless it is open already, before any input is read, so
// that an output that cannot be written (a missing folder, a planted link,
// another user's file) is reported before any work; learns the output's line
// end from the first input unless it is given; reads the rest and joins them.
Loaded LoadInputs(const brisk::cli::Options& o, std::optional<brisk::LineWriter>& writer,
                  std::string& failingFile,
                  std::vector<std::shared_ptr<const brisk::Text>>& preRead) {
    Loaded loaded;
    loaded.outputLineEnd = SegmentLineEnd(o, {});
    if (!writer) {
        failingFile = o.output ? Describe(*o.output, true) : "standard output";
        writer.emplace(OpenWriter(o.output, loaded.outputLineEnd));
    }
    std::vector<std::shared_ptr<const brisk::Text>> texts;
    for (std::size_t i = 0; i < o.inputs.size(); ++i) {
        failingFile = Describe(o.inputs[i], false);
        texts.push_back(i < preRead.size() && preRead[i] ? std::move(preRead[i])
                                                         : ReadInput(o.inputs[i]));
        if (i == 0 && o.eol == brisk::cli::EolMode::Auto) {
            loaded.outputLineEnd = SegmentLineEnd(o, texts[0]->view());
            writer->SetLineEnd(loaded.outputLineEnd);
        }
    }
    std::uint64_t total = 0;
    for (const auto& t : texts) {
        brisk::cli::Segment s;
        s.offset = total;
        s.size = t->size();
        s.lineEnd = o.window ? brisk::LineEnd::CrLf : SegmentLineEnd(o, t->view());
        s.finalEndBeginsEmptyLine = o.window;
        loaded.segments.push_back(s);
        total += t->size();
    }
    if (texts.size() == 1) {
        loaded.text = std::move(texts[0]);
        return loaded;
    }
    auto joined = std::make_shared<brisk::Text>(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i]->empty()) {
            std::memcpy(joined->data() + loaded.segments[i].offset, texts[i]->data(),
                        texts[i]->size());
        }
        texts[i].reset();
    }
    loaded.text = std::move(joined);
    return loaded;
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

int Run(const brisk::cli::Options& o) {
    if (const char* option = NotYetAvailable(o)) {
        std::fprintf(stderr, "%s: option '%s' is not available yet\n%s", kProgram, option,
                     brisk::cli::UsageHint().c_str());
        return kExitUsage;
    }
    InstallSignalHandlers();
    const bool progressWanted = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    for (const std::string& input : o.inputs) {
        if (!CheckReadable(input)) {
            return kExitFailure;
        }
    }

    brisk::cli::Progress progress(progressWanted);
    // The display's line is ended when a signal ends the run.
    brisk::SetTerminationNote(progressWanted ? "\n" : nullptr);
    std::string failingFile = Describe(o.inputs.front(), false);
    bool closedPipe = false;
    try {
        std::optional<brisk::LineWriter> writer;
        const auto readStart = Clock::now();
        progress.Phase("reading");
        // A run that would not fit in the memory limit goes over partitions
        // on disk; standard input and FIFOs are read until they end or pass
        // the limit.
        std::vector<std::shared_ptr<const brisk::Text>> preRead;
        // The output is opened before any input is read, so that one that
        // cannot be written is reported before any work; under --eol=auto
        // its line end is set once the first input shows it.
        failingFile = o.output ? Describe(*o.output, true) : "standard output";
        writer.emplace(OpenWriter(o.output, SegmentLineEnd(o, {})));
        failingFile = Describe(o.inputs.front(), false);
        if (!o.window) {
            const std::uint64_t limit = brisk::cli::MemoryLimit(o);
            brisk::cli::RunPlan plan = brisk::cli::PlanRun(o, limit, g_closedAtStart[STDIN_FILENO]);
            if (plan.partitioned) {
                brisk::partition::ProgressState state;
                progress.Follow(&state);
                const auto figures = brisk::cli::RunPartitioned(
                    o, limit, plan, &state, [&](brisk::LineEnd lineEnd) -> brisk::LineWriter& {
                        writer->SetLineEnd(lineEnd);
                        return *writer;
                    });
                failingFile = o.output ? Describe(*o.output, true) : "standard output";
                writer->Commit();
                const auto end = Clock::now();
                progress.Stop();
                if (!o.quiet) {
                    std::fputs(brisk::cli::RunFigures(static_cast<std::int64_t>(figures.lines),
                                                      static_cast<std::int64_t>(figures.unique),
                                                      Seconds(readStart, end))
                                   .c_str(),
                               stderr);
                }
                if (o.timings) {
                    std::fprintf(
                        stderr,
                        "Timings: partition %.3f s, deduplicate %.3f s, merge and write %.3f s "
                        "(%llu partitions, %llu split again, %u threads, %s on disk)\n",
                        figures.stats.spread_seconds, figures.stats.deduplicate_seconds,
                        figures.stats.merge_seconds,
                        static_cast<unsigned long long>(figures.stats.partitions),
                        static_cast<unsigned long long>(figures.stats.splits),
                        figures.stats.threads,
                        brisk::partition::FormatBytes(figures.stats.disk_peak).c_str());
                }
                return kExitDone;
            }
            preRead = std::move(plan.preRead);
        }
        Loaded loaded = LoadInputs(o, writer, failingFile, preRead);

        const auto splitStart = Clock::now();
        progress.Phase("splitting");
        failingFile = Describe(o.inputs.front(), false);
        brisk::WordList words;
        if (o.window) {
            // The window's own call, its limits and its cutting.
            brisk::SplitText(loaded.text, words, brisk::kCrLf, -1, 0, u"");
        } else {
            words = brisk::cli::CutSegments(loaded.text, loaded.segments);
        }
        loaded.text.reset();  // the list holds the text from here on
        const std::int32_t total = words.Count();
        const std::int32_t first = words.Lower();
        const std::int32_t last = words.Upper();

        // The removal run proper, timed as the window times it.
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
        if (IsClosedPipe(e)) {
            closedPipe = true;
        } else {
            PrintError(Describe(e.path(), true), e.reason());
        }
    } catch (const brisk::partition::TempFolderError& e) {
        progress.Stop();
        PrintError(Describe(e.folder(), false), e.reason());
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
    return Run(parsed.options);
}
