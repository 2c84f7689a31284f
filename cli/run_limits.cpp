#include "cli/run_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "stream_dedupe/memory_limit.h"
#include "stream_dedupe/stream_dedupe.h"

namespace brisk::cli {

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
        const std::uint64_t used = AddressSpaceInUse() + std::uint64_t{threads + 1} * kStackBytes;
        const std::uint64_t cap = static_cast<std::uint64_t>(r.rlim_cur);
        share = std::min(share, cap > used ? (cap - used) / 2 : 0);
    }
    return share;
}

std::uint64_t MemoryLimit(const Options& o) {
    if (o.memory != 0) {
        return o.memory;
    }
    // What the machine offers, and what the process may map.
    return std::max(std::min(stream::DefaultMemoryLimit(), AddressSpaceShare(ThreadCount(o))),
                    stream::kSmallestLimit);
}

unsigned ThreadCount(const Options& o) {
    if (o.threads != 0) {
        return o.threads;
    }
    cpu_set_t set;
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

}  // namespace brisk::cli
