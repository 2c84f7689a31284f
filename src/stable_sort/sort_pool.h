// The workers of the sort calls: ranges handed off as tasks, and loops over
// chunks that idle workers help with.
//
// Contract: Run(workers, root, body) calls body(worker, task) for the root
// task and for every task spawned while it runs, each exactly once, on
// workers 0 .. workers - 1, and returns when all have returned. Worker 0 is the calling thread; a
// run on one worker uses no thread and runs the tasks one after another. What a task does must not
// depend on which worker runs it or when: the pool decides only the timing. Spawn and ForChunks are
// called only from inside a body, and a chunk must not throw. Runs do not overlap (the sorts are
// not reentrant). Tasks are taken largest first, so that the long ones start early and the workers
// finish together.
//
// The threads never take SIGINT, SIGTERM, SIGHUP or SIGQUIT (they start
// with them blocked): those go to the program's own threads, where its
// cleanup knows what the run is doing.
//
// The threads are started by the first run that needs them and then wait
// for the next run, until the process ends: a sort call costs no thread
// start, which matters to a program that sorts many small lists (a fuzz
// target) more than to the window.
//
// Plain standard threads, a mutex and a condition variable rather than a task
// library: every synchronisation is visible to ThreadSanitizer, and a task is
// at least tens of thousands of elements, so the lock is taken rarely.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "word_input/processors.h"

namespace brisk::modStableQuick::detail {

using brisk::AvailableProcessors;  // word_input/processors.h

struct RangeTask {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t streak = 0;  // lopsided partitions in a row that made it
};

class SortPool {
  public:
    using Body = std::function<void(unsigned worker, const RangeTask& task)>;

    // The process's pool.
    static SortPool& Shared();

    SortPool() = default;
    SortPool(const SortPool&) = delete;
    SortPool& operator=(const SortPool&) = delete;
    ~SortPool();

    // Workers of the current (or last) run: the calling thread and the
    // threads that took part.
    unsigned Workers() const noexcept { return workers_; }

    // Runs root and everything spawned from it on up to `workers` workers
    // (>= 1; fewer when threads cannot be started); the first exception
    // thrown by a body is rethrown once every worker has stopped.
    void Run(unsigned workers, const RangeTask& root, const Body& body);

    // Queues a task for any worker.
    void Spawn(const RangeTask& task);

    // Calls chunk(c) for c = 0 .. count - 1, each once, on the calling worker
    // and on any worker that is idle meanwhile; returns when all are done.
    void ForChunks(std::int32_t count, const std::function<void(std::int32_t)>& chunk);

  private:
    struct ChunkJob {
        const std::function<void(std::int32_t)>* chunk = nullptr;
        std::int32_t count = 0;
        std::atomic<std::int32_t> next{0};
        unsigned helpers = 0;  // under mutex_
    };

    void ThreadMain(unsigned worker, std::uint64_t seen);
    // Takes work of the current run until it ends; the lock is held on entry
    // and on return.
    void Loop(unsigned worker, std::unique_lock<std::mutex>& lock, std::uint64_t generation);
    static void Work(ChunkJob& job);

    std::vector<std::thread> threads_;  // thread i is worker i + 1
    unsigned workers_ = 1;
    const Body* body_ = nullptr;
    std::uint64_t generation_ = 0;  // runs begun
    bool running_ = false;          // a run is under way
    bool exiting_ = false;          // the process is ending
    unsigned bodies_ = 0;           // bodies running
    std::mutex mutex_;
    std::condition_variable start_;   // a run begins, or the process ends
    std::condition_variable wake_;    // work to take, or the run's end
    std::condition_variable helped_;  // a chunk job's last helper left
    std::condition_variable left_;    // the last body of a stopped run returned
    std::vector<RangeTask> tasks_;    // a heap, largest range on top
    std::vector<ChunkJob*> jobs_;
    unsigned unfinished_ = 0;  // tasks queued or running
    bool stopping_ = false;
    std::exception_ptr failure_;
};

}  // namespace brisk::modStableQuick::detail
