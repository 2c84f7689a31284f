#include "stable_sort/sort_pool.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>

namespace brisk::modStableQuick::detail {

namespace {

bool Smaller(const RangeTask& a, const RangeTask& b) noexcept {
    return std::int64_t{a.hi} - a.lo < std::int64_t{b.hi} - b.lo;
}

// The signals that end a run from outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// blocked on the calling thread while it starts workers, which keep that
// mask: such a signal is then taken by a thread of the program's own, the
// one that writes and commits the output, never by a worker while that one
// goes on and puts the output in place. Only these four: a worker still
// takes the signals of its own faults.
class SignalsBlocked {
  public:
    explicit SignalsBlocked(bool block) : block_(block) {
        if (block_) {
            sigset_t set;
            sigemptyset(&set);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                sigaddset(&set, signal);
            }
            pthread_sigmask(SIG_BLOCK, &set, &previous_);
        }
    }
    ~SignalsBlocked() {
        if (block_) {
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    bool block_;
    sigset_t previous_{};
};

}  // namespace

SortPool& SortPool::Shared() {
    static SortPool pool;
    return pool;
}

SortPool::~SortPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        exiting_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void SortPool::Run(unsigned workers, const RangeTask& root, const Body& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    const SignalsBlocked blocked(threads_.size() + 1 < workers);
    while (threads_.size() + 1 < workers) {
        try {
            threads_.emplace_back([this, w = static_cast<unsigned>(threads_.size()) + 1,
                                   seen = generation_] { ThreadMain(w, seen); });
        } catch (...) {
            break;  // fewer threads than asked: those that started share the work
        }
    }
    workers_ = std::min(workers, static_cast<unsigned>(threads_.size()) + 1);
    body_ = &body;
    tasks_.assign(1, root);
    jobs_.clear();
    unfinished_ = 1;
    bodies_ = 0;
    stopping_ = false;
    failure_ = nullptr;
    running_ = true;
    const std::uint64_t generation = ++generation_;
    if (workers_ > 1) {
        start_.notify_all();
    }
    Loop(0, lock, generation);
    // A worker still waiting for work touches nothing but the pool, and
    // leaves when it sees the run stopped or a new one begun.
    left_.wait(lock, [&] { return bodies_ == 0; });
    running_ = false;
    body_ = nullptr;
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void SortPool::ThreadMain(unsigned worker, std::uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return exiting_ || generation_ != seen; });
        if (exiting_) {
            return;
        }
        seen = generation_;
        if (running_ && !stopping_ && worker < workers_) {
            Loop(worker, lock, seen);
        }
    }
}

void SortPool::Loop(unsigned worker, std::unique_lock<std::mutex>& lock, std::uint64_t generation) {
    for (;;) {
        wake_.wait(lock, [&] {
            return stopping_ || generation_ != generation || !jobs_.empty() || !tasks_.empty();
        });
        if (stopping_ || generation_ != generation) {
            return;
        }
        if (!jobs_.empty()) {
            ChunkJob* const job = jobs_.back();
            ++job->helpers;
            lock.unlock();
            Work(*job);
            lock.lock();
            // Every chunk is taken: no one else need come to help.
            std::erase(jobs_, job);
            if (--job->helpers == 0) {
                helped_.notify_all();
            }
            continue;
        }
        std::pop_heap(tasks_.begin(), tasks_.end(), Smaller);
        const RangeTask task = tasks_.back();
        tasks_.pop_back();
        ++bodies_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*body_)(worker, task);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --bodies_;
        if (failure && !failure_) {
            failure_ = failure;
        }
        if (failure || --unfinished_ == 0) {
            stopping_ = true;
            wake_.notify_all();
        }
        if (stopping_) {
            if (bodies_ == 0) {
                left_.notify_all();
            }
            return;
        }
    }
}

void SortPool::Spawn(const RangeTask& task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(task);
        std::push_heap(tasks_.begin(), tasks_.end(), Smaller);
        ++unfinished_;
    }
    wake_.notify_one();
}

void SortPool::Work(ChunkJob& job) {
    for (;;) {
        const std::int32_t c = job.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= job.count) {
            return;
        }
        (*job.chunk)(c);
    }
}

void SortPool::ForChunks(std::int32_t count, const std::function<void(std::int32_t)>& chunk) {
    if (workers_ == 1 || count <= 1) {
        for (std::int32_t c = 0; c < count; ++c) {
            chunk(c);
        }
        return;
    }
    ChunkJob job;
    job.chunk = &chunk;
    job.count = count;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
    }
    wake_.notify_all();
    Work(job);
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase(jobs_, &job);
    helped_.wait(lock, [&] { return job.helpers == 0; });
}

}  // namespace brisk::modStableQuick::detail
