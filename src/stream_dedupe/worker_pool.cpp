#include "stream_dedupe/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace brisk::stream {

namespace {

// How long a thread that waits for the next phase, or for the workers of
// this one, keeps looking before it sleeps. A run has a phase every
// millisecond or two, and a worker woken from its sleep joined 130 to 150
// us after the phase began (on a virtual machine, whose halted processors
// are slow to wake); spinning this long catches most phases at once, for
// at most a fifth of a millisecond of processor time a phase and worker.
// 0.90 to 0.95 times the time of the list of few distinct lines on 15
// threads and on 2 (50 us: 0.93 to 1.03).
constexpr std::chrono::microseconds kSpinFor{200};
// Pauses between two looks at the clock while spinning.
constexpr int kPausesPerLook = 64;

// Tells the processor that this thread spins (a sibling hyper-thread then
// gets the core).
inline void Relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or kSpinFor has passed; whether done().
template <class Done>
bool SpinUntil(const Done& done) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kSpinFor;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (done()) {
                return true;
            }
            Relax();
        }
        if (Clock::now() >= until) {
            return done();
        }
    }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) : count_(threads == 0 ? AvailableProcessors() : threads) {
    threads_.reserve(count_ - 1);
    try {
        for (unsigned w = 1; w < count_; ++w) {
            threads_.emplace_back([this, w] { Loop(w); });
        }
    } catch (...) {
        // Fewer threads than asked: run with those that started.
        count_ = static_cast<unsigned>(threads_.size()) + 1;
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_release);
    announced_.fetch_add(1, std::memory_order_release);
    announced_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

std::uint32_t WorkerPool::AwaitPhase(std::uint32_t seen) const {
    const auto moved = [&] { return announced_.load(std::memory_order_acquire) != seen; };
    if (!SpinUntil(moved)) {
        announced_.wait(seen, std::memory_order_acquire);
    }
    return announced_.load(std::memory_order_acquire);
}

void WorkerPool::Loop(unsigned worker) {
    std::uint32_t seen = 0;
    for (;;) {
        seen = AwaitPhase(seen);
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        // A place in the phase announced, if one is left: a worker that
        // woke too late (the caller did the work without it), or for a
        // phase that has all the workers it may have, waits for the next.
        std::uint64_t word = phase_.load(std::memory_order_acquire);
        bool joined = false;
        while (PhaseOf(word) == seen && PlacesOf(word) > 0) {
            if (phase_.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                joined = true;
                break;
            }
        }
        if (!joined) {
            continue;
        }
        try {
            (*job_)(worker);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex_);
            if (!failure_) {
                failure_ = std::current_exception();
            }
        }
        finished_.fetch_add(1, std::memory_order_acq_rel);
        finished_.notify_one();
    }
}

void WorkerPool::Run(const std::function<void(unsigned)>& job) {
    if (count_ == 1) {
        job(0);
        return;
    }
    Start(job, true);
}

void WorkerPool::Start(const std::function<void(unsigned)>& job, bool everyWorker,
                       unsigned workers) {
    const unsigned joining =
        workers == 0 || everyWorker ? count_ - 1 : std::min(workers, count_) - 1;
    // Every call of the last phase has returned, so nothing reads job_ or
    // writes finished_ now.
    job_ = &job;
    finished_.store(0, std::memory_order_relaxed);
    const std::uint32_t phase = PhaseOf(phase_.load(std::memory_order_relaxed)) + 1;
    phase_.store(PhaseWord(phase, joining), std::memory_order_release);
    announced_.store(phase, std::memory_order_release);
    if (joining == count_ - 1) {
        announced_.notify_all();
    } else {
        // Any sleeping worker will do: as many are woken as may join.
        for (unsigned w = 0; w < joining; ++w) {
            announced_.notify_one();
        }
    }
    std::exception_ptr failure;
    try {
        job(0);
    } catch (...) {
        failure = std::current_exception();
    }
    // A shared phase is closed now: the places left are taken back, and
    // only the workers that joined are waited for. Every worker joins a
    // phase that needs each of them.
    std::uint32_t joined = joining;
    if (!everyWorker) {
        const std::uint64_t left = phase_.exchange(PhaseWord(phase, 0), std::memory_order_acq_rel);
        joined = joining - PlacesOf(left);
    }
    const auto allBack = [&] { return finished_.load(std::memory_order_acquire) == joined; };
    if (!SpinUntil(allBack)) {
        for (std::uint32_t f = finished_.load(std::memory_order_acquire); f != joined;
             f = finished_.load(std::memory_order_acquire)) {
            finished_.wait(f, std::memory_order_acquire);
        }
    }
    job_ = nullptr;
    {
        const std::lock_guard<std::mutex> lock(failureMutex_);
        if (!failure) {
            failure = failure_;
        }
        failure_ = nullptr;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace brisk::stream
