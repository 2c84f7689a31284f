/*
 * Chooses between the in-memory run and the partitioned one, and carries out the latter. PlanRun
 * weighs the inputs against a budget derived from MemoryLimit and may have to read streams to do
 * so; what it has read stays in the RunPlan, since a pipe cannot be read twice. RunPartitioned
 * takes those texts over, spreads all inputs over partitions, and finishes through WriterSink into
 * the caller's writer.
 */
#include "cli/spill_run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "partition_dedupe/memory_limit.h"
#include "word_input/mod_general.h"

namespace brisk::cli {

namespace {

// `size` is set only for a regular file; callers start it at 0. A path that cannot be examined
// throws, so a missing input is reported before anything is read from it.
bool IsStream(const std::string& path, std::uint64_t& size) {
    if (path == "-") {
        return true;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw ReadError(path, std::system_category().message(errno));
    }
    if (S_ISREG(info.st_mode)) {
        size = static_cast<std::uint64_t>(info.st_size);
        return false;
    }
    return true;
}

// The bytes of input that the limit has room for: with a limit of 2100 MB, 1000 MB when lines are
// counted and about 1235 MB when not.
std::uint64_t InMemoryBudget(const Options& o, std::uint64_t limit) {
    const bool counts = o.count || o.order == Order::ByCount;
    return static_cast<std::uint64_t>(
        static_cast<double>(limit) / (counts ? kInMemoryPeakPerByteCounted : kInMemoryPeakPerByte));
}

// Writes each distinct line, with its count first under -c (as uniq -c
// prints it: right-aligned in 7 columns and a space).
class WriterSink final : public partition::LineSink {
  public:
    WriterSink(LineWriter& writer, bool counts) : writer_(writer), counts_(counts) {}
    void Line(std::string_view line, std::uint64_t count) override {
        if (!counts_) {
            writer_.WriteLine(line);
            return;
        }
        char prefix[32];
        // A count of 42 gives five spaces, "42" and a space. The longest, 20 digits, still fits
        // the buffer with its space and terminator.
        const int n = std::snprintf(prefix, sizeof prefix, "%7" PRIu64 " ", count);
        // scratch_ is a member so that its storage is reused from line to line.
        scratch_.assign(prefix, static_cast<std::size_t>(n));
        scratch_.append(line);
        writer_.WriteLine(scratch_);
    }

  private:
    LineWriter& writer_;
    bool counts_;
    std::string scratch_;
};

}  // namespace

namespace {

// The process's own size in bytes (its address space), or 0 when unknown.
std::uint64_t AddressSpaceInUse() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long pages = 0;
    const int got = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    // The first field of statm is the total size in pages, hence the factor.
    return got == 1 ? pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::uint64_t AddressSpaceShare(unsigned threads) {
    // Each thread's stack is mapped whole; the rest is for the heap, half
    // of it for what the run counts (the allocator's own reserve, the
    // doubling of a growing table, the libraries' heaps take the other).
    constexpr std::uint64_t kStackBytes = std::uint64_t{8} << 20;
    std::uint64_t share = UINT64_MAX;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r {};
        if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
            continue;
        }
        // The extra stack allows for one thread besides `threads`. With a cap of 4096 MiB, 1024
        // MiB in use and 7 threads, 8 stacks take 64 MiB and the share is (4096 - 1088) / 2 = 1504
        // MiB.
        const std::uint64_t used = AddressSpaceInUse() + std::uint64_t{threads + 1} * kStackBytes;
        const std::uint64_t cap = static_cast<std::uint64_t>(r.rlim_cur);
        // The tighter of the two limits wins; one that is used up already gives 0 instead of
        // wrapping around.
        share = std::min(share, cap > used ? (cap - used) / 2 : 0);
    }
    return share;
}

// A limit given by the user is taken as it stands. The derived one is raised to kMinimumLimit,
// even when the address space share is 0.
std::uint64_t MemoryLimit(const Options& o) {
    if (o.memory != 0) {
        return o.memory;
    }
    // What the machine offers, and what the process may map.
    return std::max(std::min(partition::DefaultMemoryLimit(), AddressSpaceShare(ThreadCount(o))),
                    partition::kMinimumLimit);
}

bool FitsInMemoryAsFiles(const Options& o, std::uint64_t limit) {
    std::uint64_t files = 0;
    for (const std::string& path : o.inputs) {
        std::uint64_t size = 0;
        if (IsStream(path, size)) {
            return false;
        }
        if (!o.raw && input::EncodingOfFile(path) != input::Encoding::None) {
            // Decoded as the streaming engine reads it.
            size = size > UINT64_MAX / kCompressedTextPerByte ? UINT64_MAX
                                                              : size * kCompressedTextPerByte;
        }
        // The sum, like the product above, stops at UINT64_MAX: a wrapped total would look small
        // and pass for one that fits.
        files = size > UINT64_MAX - files ? UINT64_MAX : files + size;
    }
    return files <= InMemoryBudget(o, limit);
}

unsigned ThreadCount(const Options& o) {
    if (o.threads != 0) {
        return o.threads;
    }
    cpu_set_t set;
    // Fails when the kernel's CPU mask is larger than cpu_set_t; the count then comes from the
    // standard library, which may answer 0 for unknown.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

input::SourceOptions SourceOptionsOf(const Options& o) {
    input::SourceOptions s;
    s.raw = o.raw;
    s.threads = ThreadCount(o);
    return s;
}

RunPlan PlanRun(const Options& o, std::uint64_t limit, bool standardInputClosed) {
    RunPlan plan;
    plan.preRead.resize(o.inputs.size());
    const std::uint64_t budget = InMemoryBudget(o, limit);
    std::uint64_t files = 0;
    std::vector<bool> streams(o.inputs.size());
    // First pass: adds up the plain files and marks the rest as streams, without consuming any, so
    // the early return below leaves every stream whole for RunPartitioned.
    for (std::size_t i = 0; i < o.inputs.size(); ++i) {
        std::uint64_t size = 0;
        streams[i] = IsStream(o.inputs[i], size) ||
                     (!o.raw && input::EncodingOfFile(o.inputs[i]) != input::Encoding::None);
        if (!streams[i]) {
            files += size;
        }
    }
    if (files > budget) {
        plan.partitioned = true;
        return plan;
    }
    // The plain files' sizes are reserved first; the streams share what is left.
    std::uint64_t held = files;
    for (std::size_t i = 0; i < o.inputs.size(); ++i) {
        if (!streams[i]) {
            continue;
        }
        const bool standardInput = o.inputs[i] == "-";
        // Tested before the open, because descriptor 0 may by now belong to some other file.
        if (standardInput && standardInputClosed) {
            throw ReadError("-", std::system_category().message(EBADF));
        }
        std::shared_ptr<input::ByteSource> source =
            input::OpenByteSource(o.inputs[i], SourceOptionsOf(o));
        bool complete = false;
        // One byte more than what is left tells a stream that passes it.
        std::shared_ptr<Text> text = partition::ReadUpTo(*source, budget - held + 1, complete);
        held += text->size();
        if (complete && held <= budget) {
            plan.preRead[i] = std::move(text);
            continue;
        }
        // The start already read and the source placed after it go on together, so no byte is
        // lost. Later streams stay unopened, and those read whole before remain in preRead.
        plan.partitioned = true;
        plan.partial = i;
        plan.partialStart = std::move(text);
        plan.partialSource = std::move(source);
        break;
    }
    return plan;
}

// Names the first such option in a fixed order; the result is a literal, valid for the whole run.
const char* NotPartitioned(const Options& o) {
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

// Moves the texts and the source out of `plan`, which therefore serves for one run only.
PartitionedFigures RunPartitioned(const Options& o, std::uint64_t limit, RunPlan& plan,
                                  partition::ProgressState* progress,
                                  const std::function<LineWriter&(LineEnd)>& openOutput) {
    if (const char* option = NotPartitioned(o)) {
        throw std::runtime_error(std::string("'") + option +
                                 "' is not available for lists larger than the memory limit (" +
                                 partition::FormatBytes(limit) + "); give more with --memory");
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    partition::Settings settings;
    settings.memory_limit = limit;
    settings.temp_folder = partition::ResolveTempFolder(o.tempDir.value_or(""));
    settings.threads = ThreadCount(o);
    settings.order = o.order == Order::KeepOrder ? partition::OutputOrder::Input
                     : o.order == Order::ByCount ? partition::OutputOrder::ByCount
                                                 : partition::OutputOrder::Codes;
    settings.ranks = &o.ranks();
    settings.eol = o.eol == EolMode::CrLf ? partition::Eol::CrLf
                   : o.eol == EolMode::Lf ? partition::Eol::Lf
                                          : partition::Eol::Auto;

    std::vector<partition::Input> inputs(o.inputs.size());
    for (std::size_t i = 0; i < o.inputs.size(); ++i) {
        partition::Input& in = inputs[i];
        in.name = o.inputs[i];
        // Three cases: read whole, read in part, or untouched. A partial input gets no size, as
        // its total is not known.
        if (plan.preRead[i]) {
            in.buffered = std::move(plan.preRead[i]);
            in.size = in.buffered->size();
        } else if (i == plan.partial) {
            in.buffered = std::move(plan.partialStart);
            in.source = std::move(plan.partialSource);
        } else {
            in.path = o.inputs[i];
            std::uint64_t size = 0;
            // The plan keeps no sizes, so the file is examined again; one that has vanished since
            // then throws here.
            if (IsStream(o.inputs[i], size) ||
                (!o.raw && input::EncodingOfFile(o.inputs[i]) != input::Encoding::None)) {
                // Opened when its turn comes, decompressed unless --raw.
                in.open_as = SourceOptionsOf(o);
            } else {
                in.size = size;
            }
        }
    }

    partition::PartitionedRun run(settings, progress);
    LineWriter* writer = nullptr;
    // Spread reports the line end while it reads, and only then can the output be opened; the sink
    // below needs that writer.
    run.Spread(inputs, [&](partition::FoundEnd end) {
        writer = &openOutput(end == partition::FoundEnd::CrLf ? LineEnd::CrLf : LineEnd::Lf);
    });
    if (writer == nullptr) {  // no input at all
        writer = &openOutput(LineEnd::Lf);
    }
    const auto spread = Clock::now();
    WriterSink sink(*writer, o.count);
    run.Finish(sink);
    PartitionedFigures figures;
    figures.lines = run.lines();
    figures.unique = run.stats().unique;
    figures.stats = run.stats();
    figures.spreadSeconds = std::chrono::duration<double>(spread - start).count();
    figures.finishSeconds = std::chrono::duration<double>(Clock::now() - spread).count();
    return figures;
}

}  // namespace brisk::cli
