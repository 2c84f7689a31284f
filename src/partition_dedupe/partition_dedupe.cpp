#include "partition_dedupe/partition_dedupe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "partition_dedupe/distinct_table.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"

namespace brisk::partition {

namespace {

// Block sizes: small enough that hundreds of partitions each buffer one in
// a small limit, large enough that the temporary file is written and read
// in requests of at least a few pages.
constexpr std::size_t kMinBlock = std::size_t{4} << 10;
constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
// Jobs spreading byte ranges at once each buffer every partition: not with
// blocks smaller than this, which would make the writes too small.
constexpr std::size_t kMinSpreadBlock = std::size_t{8} << 10;
// A thread's share of the limit is never made smaller than this: below it
// more threads only mean more splitting.
constexpr std::uint64_t kMinWorkerBudget = std::uint64_t{256} << 10;
// A partition is planned to fill this share of a thread's budget, so that
// the spread of a good hash rarely makes one overflow.
constexpr double kPlannedFill = 0.6;
// Partitions split again at most this many times; one that still overflows
// (a few huge lines) is then taken whole.
constexpr unsigned kMaxLevel = 6;
// Record headers in the partitions: two varints, about this many bytes.
constexpr std::uint64_t kRecordOverhead = 3;
// The lines no longer than a table entry can record.
constexpr std::uint64_t kMaxLine = UINT32_MAX;

std::uint64_t HashAt(std::string_view line, unsigned level) {
    return level == 0 ? XXH3_64bits(line.data(), line.size())
                      : XXH3_64bits_withSeed(line.data(), line.size(), level);
}

// The partition of a hash among `count`: its high bits, leaving the low bits
// to the table's slots.
std::size_t PartitionOf(std::uint64_t hash, std::size_t count) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * count) >> 64);
}

std::size_t FloorPow2(std::uint64_t n) {
    return n == 0 ? 1 : std::bit_floor(static_cast<std::size_t>(n));
}

std::uint64_t ZigZag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads up to `size` bytes of `fd` at `offset`; fewer at the end of the file.
std::string ReadAt(int fd, const std::string& name, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw ReadError(name, std::system_category().message(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The first line start at or after `from` in a file cut at CR LF or LF: one
// past the first line end whose LF lies at from - 1 or later; `size` when
// there is none.
std::uint64_t LineStartAt(int fd, const std::string& name, std::uint64_t from, std::uint64_t size,
                          bool crlf) {
    constexpr std::size_t kWindow = std::size_t{64} << 10;
    std::uint64_t at = from >= 2 ? from - 2 : 0;  // the CR before an LF at from - 1
    while (at < size) {
        const std::string window = ReadAt(fd, name, at, kWindow);
        if (window.empty()) {
            break;
        }
        for (std::size_t i = 0; i < window.size(); ++i) {
            const std::uint64_t q = at + i;
            if (window[i] != '\n' || q + 1 < from) {
                continue;
            }
            if (!crlf || (i > 0 && window[i - 1] == '\r')) {
                return q + 1;
            }
        }
        // Overlap by one byte, for a CR that ends the window.
        at += window.size() > 1 ? window.size() - 1 : 1;
    }
    return size;
}

// `input` (a regular file of `*input.size` bytes) as up to `parts` byte
// ranges cut at line starts, and the line end they are cut at; none when
// the first read block holds no LF under Eol::Auto (then the file is read
// in one go: it may be a single line).
std::vector<Input> SplitIntoRanges(const Input& input, Eol eol, unsigned parts,
                                   std::uint64_t minRange, FoundEnd& cutAt) {
    std::vector<Input> ranges;
    const int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ReadError(input.name, std::system_category().message(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    bool crlf = eol == Eol::CrLf;
    if (eol == Eol::Auto) {
        const std::string head = ReadAt(fd, input.name, 0, kReadBlock);
        const std::size_t lf = head.find('\n');
        if (lf == std::string::npos) {
            return ranges;
        }
        crlf = lf > 0 && head[lf - 1] == '\r';
    }
    cutAt = crlf ? FoundEnd::CrLf : FoundEnd::Lf;
    const std::uint64_t size = *input.size;
    const std::uint64_t n = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(parts, size / std::max<std::uint64_t>(1, minRange)));
    std::uint64_t begin = 0;
    for (std::uint64_t k = 1; k <= n; ++k) {
        const std::uint64_t end =
            k == n ? size : std::max(begin, LineStartAt(fd, input.name, size / n * k, size, crlf));
        if (end > begin || (k == n && ranges.empty())) {
            Input range;
            range.name = input.name;
            range.path = input.path;
            range.size = end - begin;
            range.begin = begin;
            range.end = end;
            ranges.push_back(std::move(range));
        }
        begin = end;
    }
    return ranges;
}

// Worker threads take no termination signal: the main thread handles them.
template <class F>
std::thread StartQuietThread(F&& f) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread(std::forward<F>(f));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Reads one record's line: in place when buffered whole, else into `scratch`.
std::string_view ReadLine(ChainReader& reader, std::uint64_t length, std::string& scratch) {
    const auto n = static_cast<std::size_t>(length);
    if (const char* p = reader.TryView(n)) {
        return {p, n};
    }
    scratch.resize(n);
    if (!reader.ReadExact(scratch.data(), n)) {
        throw std::runtime_error("temporary file damaged");
    }
    return scratch;
}

}  // namespace

// Writes the records of a run: [zigzag delta of the line number, when the
// order needs it] count, length, bytes.
class RunWriter {
  public:
    RunWriter(BlockStore& store, Chain& chain, bool numbered, MappedBytes* reuse = nullptr)
        : writer_(store, chain, reuse), numbered_(numbered) {}
    void Add(std::uint64_t number, std::uint64_t count, std::string_view line) {
        if (numbered_) {
            writer_.AppendVarint(ZigZag(static_cast<std::int64_t>(number - last_)));
            last_ = number;
        }
        writer_.AppendVarint(count);
        writer_.AppendVarint(line.size());
        writer_.Append(line.data(), line.size());
    }
    void Finish() { writer_.Finish(); }

  private:
    ChainWriter writer_;
    bool numbered_;
    std::uint64_t last_ = 0;
};

namespace {
struct Cursor;

// A partition: the chains that the spreading jobs wrote for it, in line
// order. The line numbers of piece i count from bases[i] (a job that read a
// byte range of a file numbered its lines from 0).
struct Partition {
    std::vector<Chain> pieces;
    std::vector<std::uint64_t> bases;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;

    void Add(Chain&& chain, std::uint64_t base) {
        records += chain.records;
        bytes += chain.bytes;
        pieces.push_back(std::move(chain));
        bases.push_back(base);
    }
    void Release(BlockStore& store) {
        for (const Chain& c : pieces) {
            store.Release(c.blocks);
        }
        *this = Partition{};
    }
};

// Calls f(number, line) for every record of `p` in order while f returns true;
// false when f stopped it.
template <class F>
bool ForEachRecord(BlockStore& store, const Partition& p, std::size_t buffer, MappedBytes* reuse,
                   F&& f) {
    std::string scratch;
    for (std::size_t i = 0; i < p.pieces.size(); ++i) {
        ChainReader reader(store, p.pieces[i], buffer, reuse);
        std::uint64_t number = p.bases[i];
        std::uint64_t delta = 0;
        std::uint64_t length = 0;
        while (reader.ReadVarint(delta)) {
            number += delta;
            reader.ReadVarint(length);
            if (!f(number, ReadLine(reader, length, scratch))) {
                return false;
            }
        }
    }
    return true;
}

// Writes records into one chain per partition, numbering lines from 0.
class Spreader {
  public:
    Spreader(BlockStore& store, std::size_t count, unsigned level)
        : chains_(count), last_(count, 0), level_(level) {
        writers_.reserve(count);
        for (Chain& c : chains_) {
            writers_.emplace_back(store, c);
        }
    }
    void Add(std::uint64_t number, std::string_view line) {
        const std::size_t p = PartitionOf(HashAt(line, level_), chains_.size());
        ChainWriter& w = writers_[p];
        w.AppendVarint(number - last_[p]);
        w.AppendVarint(line.size());
        w.Append(line.data(), line.size());
        last_[p] = number;
        ++chains_[p].records;
    }
    // The chains, complete.
    std::vector<Chain> Finish() {
        for (ChainWriter& w : writers_) {
            w.Finish();
        }
        writers_.clear();
        return std::move(chains_);
    }

  private:
    std::vector<Chain> chains_;
    std::vector<ChainWriter> writers_;
    std::vector<std::uint64_t> last_;
    unsigned level_;
};

}  // namespace

struct PartitionedRun::Impl {
    Settings settings;
    ProgressState* progress;
    std::size_t block_size = kMaxBlock;
    unsigned workers = 1;
    std::uint64_t worker_budget = 0;
    std::unique_ptr<BlockStore> store;
    std::vector<Partition> partitions;
    unsigned spread_threads = 1;  // jobs that read byte ranges of one file at once
    std::mutex runs_mutex;
    std::vector<Chain> runs;
    std::atomic<std::uint64_t> unique{0};
    std::atomic<std::uint64_t> splits{0};
    unsigned merge_passes = 0;

    void Report(const char* phase, std::uint64_t total) {
        if (progress != nullptr) {
            progress->phase.store(phase, std::memory_order_relaxed);
            progress->total.store(total, std::memory_order_relaxed);
            progress->done.store(0, std::memory_order_relaxed);
        }
    }
    void Advance(std::uint64_t bytes) {
        if (progress != nullptr) {
            progress->done.fetch_add(bytes, std::memory_order_relaxed);
        }
    }

    // Plans the partitions for about `bytes` of input holding `lines` lines.
    void Plan(std::uint64_t bytes, std::uint64_t lines);
    // What a worker keeps from one partition to the next.
    struct WorkerBuffers {
        TableStorage table;
        MappedBytes read;
        MappedBytes write;
    };
    void ProcessChain(Partition& chain, unsigned level, WorkerBuffers& buffers);
    void SplitChain(Partition& chain, unsigned level, WorkerBuffers& buffers);
    void WriteRun(DistinctTable& table, WorkerBuffers& buffers);
    template <class Emit>
    void MergeRuns(const std::vector<Chain>& group, Emit&& emit);
    void Merge(LineSink& sink);
};

void PartitionedRun::Impl::Plan(std::uint64_t bytes, std::uint64_t lines) {
    const std::uint64_t limit = settings.memory_limit;
    const unsigned threads = std::max(1U, settings.threads);
    // Each thread keeps a partition reader and a run writer of one block.
    auto budgetFor = [&](unsigned n, std::size_t block) {
        const std::uint64_t buffers = std::uint64_t{n} * 2 * block;
        return buffers < limit ? (limit - buffers) / n : 0;
    };
    const std::uint64_t cost = bytes + lines * DistinctTable::kCostPerLine;
    std::size_t count = 1;
    for (int round = 0; round < 2; ++round) {
        workers = threads;
        while (workers > 1 && budgetFor(workers, block_size) < kMinWorkerBudget) {
            --workers;
        }
        worker_budget =
            std::max<std::uint64_t>(budgetFor(workers, block_size), kMinWorkerBudget / 2);
        const auto target =
            static_cast<std::uint64_t>(static_cast<double>(worker_budget) * kPlannedFill);
        count = static_cast<std::size_t>(std::max<std::uint64_t>(1, (cost + target - 1) / target));
        // The partitions' write buffers take at most a quarter of the limit,
        // shared by the jobs that spread one file's byte ranges at once (each
        // also with a read buffer).
        const std::uint64_t buffers = limit / 4;
        count = std::min<std::size_t>(count, std::max<std::uint64_t>(2, buffers / kMinBlock));
        spread_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
            std::min(buffers / (count * kMinSpreadBlock), buffers / (2 * kReadBlock)), 1, threads));
        block_size =
            std::clamp(FloorPow2(buffers / (count * spread_threads)), kMinBlock, kMaxBlock);
    }
    // Enough partitions to keep every thread busy.
    count = std::max<std::size_t>(count, workers);
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
    partitions.assign(count, Partition{});
}

PartitionedRun::PartitionedRun(Settings settings, ProgressState* progress)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->progress = progress;
    if (impl_->settings.memory_limit < kMinimumLimit) {
        impl_->settings.memory_limit = kMinimumLimit;
    }
    // The block size is fixed once the file exists; plan with what is known.
    impl_->store = nullptr;
}

PartitionedRun::~PartitionedRun() = default;

void PartitionedRun::Spread(std::vector<Input>& inputs,
                            const std::function<void(FoundEnd)>& afterFirst) {
    const auto started = std::chrono::steady_clock::now();
    Impl& m = *impl_;
    std::uint64_t known = 0;
    for (const Input& input : inputs) {
        known += std::max<std::uint64_t>(input.size.value_or(0),
                                         input.buffered ? input.buffered->size() : 0);
    }
    // Lines per byte from the start of the first input already read, or
    // from a first block read now.
    if (!inputs.empty() && (!inputs.front().buffered || inputs.front().buffered->empty()) &&
        (inputs.front().fd >= 0 || inputs.front().source)) {
        Input& first = inputs.front();
        bool complete = false;
        first.buffered = first.source ? ReadUpTo(*first.source, kReadBlock, complete)
                                      : ReadUpTo(first.fd, first.name, kReadBlock, complete);
    }
    double linesPerByte = 1.0 / 8;  // when nothing tells: short words
    std::string head;               // the start of a first input read later by name
    if (!inputs.empty() && inputs.front().fd < 0 && !inputs.front().source &&
        !inputs.front().open_as && !inputs.front().path.empty() &&
        (!inputs.front().buffered || inputs.front().buffered->empty())) {
        const int fd = ::open(inputs.front().path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            head = ReadAt(fd, inputs.front().name, 0, kReadBlock);
            ::close(fd);
        }
    }
    const std::string_view sample = !head.empty() ? std::string_view(head)
                                    : !inputs.empty() && inputs.front().buffered
                                        ? inputs.front().buffered->view().substr(0, kReadBlock * 4)
                                        : std::string_view();
    if (!sample.empty()) {
        const auto lfs = static_cast<double>(std::count(sample.begin(), sample.end(), '\n'));
        linesPerByte = (lfs + 1) / static_cast<double>(sample.size());
    }
    // A stream of unknown length: plan for several times the limit and let
    // partitions that outgrow their share split.
    const std::uint64_t planned = std::max<std::uint64_t>(known, 4 * m.settings.memory_limit);
    const bool allKnown = std::all_of(inputs.begin(), inputs.end(), [](const Input& i) {
        return i.size || (i.fd < 0 && !i.source && i.path.empty());
    });
    m.Plan(
        allKnown ? known : planned,
        static_cast<std::uint64_t>(static_cast<double>(allKnown ? known : planned) * linesPerByte));
    m.store = std::make_unique<BlockStore>(m.settings.temp_folder, m.block_size);
    // The partitions hold every byte of the known inputs (each record's
    // header takes the place of its line end, at least): less free space
    // than that cannot do.
    if (known > 0) {
        CheckFreeSpace(m.settings.temp_folder, known);
    }

    m.Report("partitioning", allKnown ? known : 0);
    std::uint64_t number = 0;
    const std::size_t count = m.partitions.size();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& input = inputs[i];
        // A file big enough is read in byte ranges at once, each cut at the
        // line end found at the start of the file; anything else in one go.
        std::vector<Input> jobs;
        FoundEnd fixed = FoundEnd::None;  // the line end of the ranges, when cut in ranges
        if (m.spread_threads > 1 && !input.path.empty() && input.fd < 0 && !input.source &&
            !input.open_as && (!input.buffered || input.buffered->empty()) && input.size &&
            *input.size >= 2 * m.settings.min_range_bytes) {
            jobs = SplitIntoRanges(input, m.settings.eol, m.spread_threads,
                                   m.settings.min_range_bytes, fixed);
        }
        if (jobs.empty()) {
            jobs.push_back(std::move(input));
            fixed = FoundEnd::None;
        }
        const Eol eol = fixed == FoundEnd::None   ? m.settings.eol
                        : fixed == FoundEnd::CrLf ? Eol::CrLf
                                                  : Eol::Lf;
        stats_.spread_jobs += jobs.size();
        std::vector<std::vector<Chain>> chains(jobs.size());
        std::vector<std::uint64_t> lines(jobs.size(), 0);
        std::vector<FoundEnd> ends(jobs.size(), FoundEnd::None);
        std::vector<std::exception_ptr> errors(jobs.size());
        auto job = [&](std::size_t j) {
            try {
                Spreader spreader(*m.store, count, 0);
                LineSource source(eol);
                std::uint64_t n = 0;
                ends[j] = source.Cut(
                    jobs[j],
                    [&](std::string_view line) {
                        if (line.size() > kMaxLine) {
                            throw ReadError(jobs[j].name, "a line of 4 GiB or more");
                        }
                        spreader.Add(n++, line);
                    },
                    [&](std::size_t bytes) { m.Advance(bytes); });
                chains[j] = spreader.Finish();
                lines[j] = n;
            } catch (...) {
                errors[j] = std::current_exception();
            }
        };
        if (jobs.size() == 1) {
            job(0);
        } else {
            std::vector<std::thread> threads;
            for (std::size_t j = 0; j < jobs.size(); ++j) {
                threads.push_back(StartQuietThread([&job, j] { job(j); }));
            }
            for (std::thread& t : threads) {
                t.join();
            }
        }
        for (const std::exception_ptr& e : errors) {
            if (e) {
                std::rethrow_exception(e);
            }
        }
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            for (std::size_t k = 0; k < count; ++k) {
                if (chains[j][k].records > 0) {
                    m.partitions[k].Add(std::move(chains[j][k]), number);
                }
            }
            number += lines[j];
        }
        if (i == 0) {
            first_end_ = fixed != FoundEnd::None ? fixed : ends[0];
            if (afterFirst) {
                afterFirst(first_end_);
            }
        }
    }
    stats_.lines = number;
    stats_.partitions = count;
    stats_.spread_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stats_.threads = m.workers;
}

void PartitionedRun::Impl::WriteRun(DistinctTable& table, WorkerBuffers& buffers) {
    switch (settings.order) {
        case OutputOrder::Input:
            break;  // added in line-number order
        case OutputOrder::Codes: {
            const RankTable& ranks = *settings.ranks;
            std::sort(table.begin(), table.end(), [&](const Distinct& a, const Distinct& b) {
                return CompareRanked(table.LineOf(a), table.LineOf(b), ranks) < 0;
            });
            break;
        }
        case OutputOrder::ByCount:
            std::sort(table.begin(), table.end(), [](const Distinct& a, const Distinct& b) {
                return a.count != b.count ? a.count > b.count : a.number < b.number;
            });
            break;
    }
    Chain run;
    {
        RunWriter w(*store, run, settings.order != OutputOrder::Codes, &buffers.write);
        for (const Distinct& d : table) {
            w.Add(d.number, d.count, table.LineOf(d));
        }
        w.Finish();
    }
    run.records = table.size();
    unique.fetch_add(table.size(), std::memory_order_relaxed);
    const std::lock_guard lock(runs_mutex);
    runs.push_back(std::move(run));
}

void PartitionedRun::Impl::ProcessChain(Partition& chain, unsigned level, WorkerBuffers& buffers) {
    bool fits = true;
    {
        DistinctTable table(buffers.table, worker_budget, chain.records, chain.bytes,
                            level >= kMaxLevel);
        fits = ForEachRecord(*store, chain, block_size, &buffers.read,
                             [&](std::uint64_t number, std::string_view line) {
                                 return table.Add(line, static_cast<std::uint32_t>(HashAt(line, 0)),
                                                  number, 1);
                             });
        if (fits) {
            WriteRun(table, buffers);
        }
    }
    if (!fits) {
        SplitChain(chain, level + 1, buffers);
        return;
    }
    if (level == 0) {
        Advance(chain.bytes);
    }
    chain.Release(*store);
}

void PartitionedRun::Impl::SplitChain(Partition& chain, unsigned level, WorkerBuffers& buffers) {
    splits.fetch_add(1, std::memory_order_relaxed);
    // As many parts as the chain's cost asks for, within the thread's share
    // of write buffers.
    const std::uint64_t cost = chain.bytes + chain.records * DistinctTable::kCostPerLine;
    const auto target =
        static_cast<std::uint64_t>(static_cast<double>(worker_budget) * kPlannedFill);
    std::size_t count =
        static_cast<std::size_t>(std::max<std::uint64_t>(2, (cost + target - 1) / target));
    count =
        std::min<std::size_t>(count, std::max<std::uint64_t>(2, worker_budget / 2 / block_size));
    std::vector<Partition> parts(count);
    {
        Spreader spreader(*store, count, level);
        ForEachRecord(*store, chain, block_size, &buffers.read,
                      [&](std::uint64_t number, std::string_view line) {
                          spreader.Add(number, line);
                          return true;
                      });
        std::vector<Chain> chains = spreader.Finish();
        for (std::size_t i = 0; i < count; ++i) {
            parts[i].Add(std::move(chains[i]), 0);
        }
    }
    const std::uint64_t bytes = chain.bytes;
    chain.Release(*store);
    for (Partition& part : parts) {
        ProcessChain(part, level, buffers);
    }
    if (level == 1) {
        Advance(bytes);
    }
}

namespace {

struct Cursor {
    ChainReader reader;
    std::string scratch;
    std::string_view line;
    std::uint64_t number = 0;
    std::uint64_t count = 0;
    bool numbered;

    Cursor(BlockStore& store, const Chain& chain, std::size_t buffer, bool numbered)
        : reader(store, chain, buffer), numbered(numbered) {}

    bool Next() {
        std::uint64_t delta = 0;
        if (numbered ? !reader.ReadVarint(delta) : !reader.ReadVarint(count)) {
            return false;
        }
        std::uint64_t length = 0;
        if (numbered) {
            reader.ReadVarint(count);
        }
        reader.ReadVarint(length);
        number += static_cast<std::uint64_t>(UnZigZag(delta));
        line = ReadLine(reader, length, scratch);
        // Hundreds of runs are read a record at a time each: bring the next
        // records in while the other runs are served.
        reader.Prefetch();
        return true;
    }
};

// The first 8 bytes of a line as ranks, most significant first: equal keys
// leave the order to the whole lines, different keys decide it.
std::uint64_t CodeKey(std::string_view line, const RankTable& ranks) {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(line.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
        key |= std::uint64_t{ranks[static_cast<unsigned char>(line[i])]} << (56 - 8 * i);
    }
    return key;
}

// A tournament of losers over the runs' current heads: the winner is found
// again after each step in log2(runs) comparisons of keys kept side by side,
// touching a run's line only when the keys tie.
class LoserTree {
  public:
    LoserTree(std::vector<Cursor*> cursors, OutputOrder order, const RankTable& ranks)
        : cursors_(std::move(cursors)), order_(order), ranks_(ranks), heads_(cursors_.size()) {
        const std::size_t n = cursors_.size();
        tree_.assign(std::max<std::size_t>(n, 1), kNone);
        for (std::size_t i = 0; i < n; ++i) {
            SetKey(i);
        }
        // Plays every leaf up from an empty tree.
        for (std::size_t i = 0; i < n; ++i) {
            Play(i);
        }
    }

    // The run whose head comes first, or kNone when all are done.
    std::size_t Winner() const { return heads_[tree_[0]].done ? kNone : tree_[0]; }
    Cursor& operator[](std::size_t i) { return *cursors_[i]; }
    // Moves run i (the winner) on and plays it up the tree again.
    void Advance(std::size_t i) {
        if (!cursors_[i]->Next()) {
            heads_[i].done = true;
        } else {
            SetKey(i);
        }
        Replay(i);
    }

    static constexpr std::size_t kNone = SIZE_MAX;

  private:
    struct Head {
        std::uint64_t key = 0;
        std::uint64_t second = 0;
        bool done = false;
    };

    void SetKey(std::size_t i) {
        const Cursor& c = *cursors_[i];
        Head& h = heads_[i];
        switch (order_) {
            case OutputOrder::Input:
                h.key = c.number;
                break;
            case OutputOrder::Codes:
                h.key = CodeKey(c.line, ranks_);
                break;
            case OutputOrder::ByCount:
                h.key = ~c.count;
                h.second = c.number;
                break;
        }
    }
    // Whether run a's head comes before run b's.
    bool Before(std::size_t a, std::size_t b) const {
        const Head& x = heads_[a];
        const Head& y = heads_[b];
        if (x.done != y.done) {
            return y.done;
        }
        if (x.done) {
            return a < b;
        }
        if (x.key != y.key) {
            return x.key < y.key;
        }
        if (order_ == OutputOrder::Codes) {
            return CompareRanked(cursors_[a]->line, cursors_[b]->line, ranks_) < 0;
        }
        return x.second < y.second;
    }
    // The first play of leaf i: it climbs until it meets an empty node.
    void Play(std::size_t i) {
        std::size_t winner = i;
        for (std::size_t node = (i + tree_.size()) / 2; node > 0; node /= 2) {
            if (tree_[node] == kNone) {
                tree_[node] = winner;
                return;
            }
            if (Before(tree_[node], winner)) {
                std::swap(tree_[node], winner);
            }
        }
        tree_[0] = winner;
    }
    void Replay(std::size_t i) {
        std::size_t winner = i;
        for (std::size_t node = (i + tree_.size()) / 2; node > 0; node /= 2) {
            if (Before(tree_[node], winner)) {
                std::swap(tree_[node], winner);
            }
        }
        tree_[0] = winner;
    }

    std::vector<Cursor*> cursors_;
    OutputOrder order_;
    const RankTable& ranks_;
    std::vector<Head> heads_;
    std::vector<std::size_t> tree_;  // [0] the winner, [1..n) the losers of each match
};

}  // namespace

template <class Emit>
void PartitionedRun::Impl::MergeRuns(const std::vector<Chain>& group, Emit&& emit) {
    // The read buffers share half the limit.
    const std::size_t buffer = std::clamp<std::size_t>(
        FloorPow2(settings.memory_limit / 2 / std::max<std::size_t>(1, group.size())), kMinBlock,
        kMaxBlock);
    std::vector<std::unique_ptr<Cursor>> cursors;
    std::vector<Cursor*> live;
    cursors.reserve(group.size());
    for (const Chain& run : group) {
        auto c =
            std::make_unique<Cursor>(*store, run, buffer, settings.order != OutputOrder::Codes);
        if (c->Next()) {
            live.push_back(c.get());
            cursors.push_back(std::move(c));
        }
    }
    if (live.empty()) {
        return;
    }
    LoserTree tree(std::move(live), settings.order, *settings.ranks);
    std::uint64_t written = 0;
    std::uint64_t bytesDone = 0;
    for (std::size_t w = tree.Winner(); w != LoserTree::kNone;) {
        emit(tree[w]);
        bytesDone += tree[w].line.size() + kRecordOverhead;
        if ((++written & 0xFFFF) == 0) {
            Advance(bytesDone);
            bytesDone = 0;
        }
        tree.Advance(w);
        w = tree.Winner();
    }
}

void PartitionedRun::Impl::Merge(LineSink& sink) {
    // Each run read at once takes a buffer of at least kMinBlock: more runs
    // than half the limit holds are first merged in groups into fewer.
    const std::size_t fanIn =
        std::max<std::size_t>(2, static_cast<std::size_t>(settings.memory_limit / 2 / kMinBlock));
    while (runs.size() > fanIn) {
        std::uint64_t total = 0;
        for (const Chain& run : runs) {
            total += run.bytes;
        }
        Report("merging runs", total);
        std::vector<Chain> merged;
        for (std::size_t first = 0; first < runs.size(); first += fanIn) {
            std::vector<Chain> group(
                std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(first)),
                std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(runs.size(), first + fanIn))));
            Chain out;
            {
                RunWriter w(*store, out, settings.order != OutputOrder::Codes);
                MergeRuns(group, [&](const Cursor& c) { w.Add(c.number, c.count, c.line); });
                w.Finish();
            }
            for (const Chain& run : group) {
                store->Release(run.blocks);
            }
            merged.push_back(std::move(out));
        }
        runs = std::move(merged);
        ++merge_passes;
    }
    std::uint64_t total = 0;
    for (const Chain& run : runs) {
        total += run.bytes;
    }
    Report("merging", total);
    MergeRuns(runs, [&](const Cursor& c) { sink.Line(c.line, c.count); });
}

void PartitionedRun::Finish(LineSink& sink) {
    const auto started = std::chrono::steady_clock::now();
    Impl& m = *impl_;
    std::uint64_t total = 0;
    for (const Partition& chain : m.partitions) {
        total += chain.bytes;
    }
    m.Report("deduplicating", total);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto work = [&] {
        try {
            Impl::WorkerBuffers buffers;
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= m.partitions.size()) {
                    return;
                }
                m.ProcessChain(m.partitions[i], 0, buffers);
            }
        } catch (...) {
            const std::lock_guard lock(errorMutex);
            if (!error) {
                error = std::current_exception();
            }
            failed = true;
        }
    };
    if (m.workers <= 1) {
        work();
    } else {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < m.workers; ++t) {
            threads.push_back(StartQuietThread(work));
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    m.partitions.clear();
    stats_.runs = m.runs.size();
    const auto merged = std::chrono::steady_clock::now();
    stats_.deduplicate_seconds = std::chrono::duration<double>(merged - started).count();
    m.Merge(sink);
    stats_.merge_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - merged).count();
    stats_.unique = m.unique.load();
    stats_.splits = m.splits.load();
    stats_.merge_passes = m.merge_passes;
    stats_.disk_peak = m.store->peak_bytes();
}

}  // namespace brisk::partition
