// A fixed set of worker threads for the parallel phases of a run (the block
// reader has a thread of its own, block_reader.h).
//
// Run(job) calls job(worker) once on every worker, 0 .. Count() - 1, and
// returns when all calls have returned; worker 0 is the calling thread, so a
// set of one worker starts no thread at all. Jobs share out their work
// through atomic counters (ForEachIndex), which keeps the result of every
// phase independent of the timing: each item is done exactly once, and what
// an item produces never depends on which worker did it. ForEachIndex does
// not wait for a worker that wakes only once the items are all taken: on a
// busy machine a worker is often late by a time slice, and a phase that
// waited for every worker would end with the last one to be scheduled.
//
// Plain standard threads and atomics rather than a task library: every
// synchronisation is visible to ThreadSanitizer, and the phases are coarse
// (a millisecond or more). A thread that waits, for a phase or for its
// workers, spins a little before it sleeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "word_input/processors.h"

namespace brisk::stream {

using brisk::AvailableProcessors;  // word_input/processors.h

class WorkerPool {
  public:
    // threads >= 1; 0 means AvailableProcessors().
    explicit WorkerPool(unsigned threads = 0);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    unsigned Count() const noexcept { return count_; }

    // Calls job(w) for every worker w and waits for all. The first exception
    // thrown by a job is rethrown here once every worker has finished.
    void Run(const std::function<void(unsigned)>& job);

    // Calls item(i) for every i in [0, n) exactly once, spread over the
    // workers in chunks of `grain` consecutive indices taken in rising order.
    // `workers` (0: all): at most that many workers, the calling thread
    // included, take part, and only they are woken, so that a phase that
    // needs few leaves the other processors to other programs (the one that
    // feeds a pipe).
    template <class Item>
    void ForEachIndex(std::size_t n, Item&& item, std::size_t grain = 1, unsigned workers = 0) {
        if (n == 0) {
            return;
        }
        if (count_ == 1 || n <= grain || workers == 1) {
            for (std::size_t i = 0; i < n; ++i) {
                item(i);
            }
            return;
        }
        std::atomic<std::size_t> next{0};
        Share(
            [&](unsigned) {
                for (;;) {
                    const std::size_t from = next.fetch_add(grain, std::memory_order_relaxed);
                    if (from >= n) {
                        return;
                    }
                    const std::size_t to = from + grain < n ? from + grain : n;
                    for (std::size_t i = from; i < to; ++i) {
                        item(i);
                    }
                }
            },
            workers);
    }

    // As ForEachIndex with a grain of 1, but the indices of [0, homed) are
    // dealt out in Count() equal shares of consecutive indices, share w to
    // worker w: each worker does those of its own share first and only then
    // takes what is left of the others' (a worker late for the phase loses
    // its share to them, rather than hold up the phase); then every worker
    // takes those of [homed, n). When the workers are on time, index i runs
    // on the same worker from one phase to the next, and its data stays in
    // that core's caches.
    template <class Item>
    void ForEachIndexHomed(std::size_t n, std::size_t homed, Item&& item, unsigned workers = 0) {
        if (count_ == 1 || n <= 1 || workers == 1) {
            for (std::size_t i = 0; i < n; ++i) {
                item(i);
            }
            return;
        }
        // Each share's next index on a cache line of its own: the owner
        // takes its indices without bouncing a line the others write.
        struct alignas(64) Home {
            std::atomic<std::size_t> next;
            std::size_t end;
        };
        std::vector<Home> homes(count_);
        for (unsigned w = 0; w < count_; ++w) {
            homes[w].next.store(homed * w / count_, std::memory_order_relaxed);
            homes[w].end = homed * (w + 1) / count_;
        }
        std::atomic<std::size_t> rest{homed};
        Share(
            [&](unsigned w) {
                for (unsigned k = 0; k < count_; ++k) {
                    Home& h = homes[(w + k) % count_];
                    while (h.next.load(std::memory_order_relaxed) < h.end) {
                        const std::size_t i = h.next.fetch_add(1, std::memory_order_relaxed);
                        if (i >= h.end) {
                            break;
                        }
                        item(i);
                    }
                }
                for (std::size_t i = rest.fetch_add(1, std::memory_order_relaxed); i < n;
                     i = rest.fetch_add(1, std::memory_order_relaxed)) {
                    item(i);
                }
            },
            workers);
    }

  private:
    // Calls job(0) here and job(w) on each worker w that wakes while job(0)
    // runs, at most `workers` calls in all (0: no bound); returns when every
    // call has returned. A job must do all the work there is by itself, if
    // no worker joins it.
    void Share(const std::function<void(unsigned)>& job, unsigned workers) {
        Start(job, false, workers);
    }
    void Start(const std::function<void(unsigned)>& job, bool everyWorker, unsigned workers = 0);
    void Loop(unsigned worker);
    // Waits until the phase after `seen` is announced, or the pool stops.
    std::uint32_t AwaitPhase(std::uint32_t seen) const;

    // A phase in one word, [phase number, 32 bits | places left, 32 bits]:
    // a worker joins by taking a place of the phase it saw announced, so
    // that no worker late for one phase can join the next, and the caller
    // closes a shared phase by taking the places left. No lock is taken on
    // the way, so the workers still spinning from the last phase
    // (worker_pool.cpp) join at once and side by side, not one after
    // another behind a mutex.
    static constexpr std::uint64_t PhaseWord(std::uint32_t phase, std::uint32_t places) noexcept {
        return (std::uint64_t{phase} << 32) | places;
    }
    static constexpr std::uint32_t PhaseOf(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>(word >> 32);
    }
    static constexpr std::uint32_t PlacesOf(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>(word);
    }

    unsigned count_;
    std::vector<std::thread> threads_;
    const std::function<void(unsigned)>* job_ = nullptr;  // set before a phase is announced
    std::atomic<std::uint64_t> phase_{0};
    // The phase number alone, which the workers sleep on (a futex).
    std::atomic<std::uint32_t> announced_{0};
    // Calls of the phase that have returned, which the caller sleeps on.
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<bool> stopping_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

}  // namespace brisk::stream
