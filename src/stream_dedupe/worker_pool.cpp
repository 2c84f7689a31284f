#include "stream_dedupe/worker_pool.h"

#include <algorithm>

namespace brisk::stream {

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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void WorkerPool::Loop(unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            if (!open_ || joined_ == joinMost_) {
                // Woke too late (the job was done without this worker), or
                // for a job that has all the workers it may have.
                continue;
            }
            job = job_;
            ++joined_;
            ++running_;
        }
        std::exception_ptr failure;
        try {
            (*job)(worker);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (failure && !failure_) {
                failure_ = failure;
            }
            if (--running_ == 0) {
                done_.notify_one();
            }
        }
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        open_ = true;
        joined_ = 0;
        joinMost_ = joining;
        running_ = 0;
        failure_ = nullptr;
        ++generation_;
    }
    if (joining == count_ - 1) {
        start_.notify_all();
    } else {
        // Any sleeping worker will do: as many are woken as may join.
        for (unsigned w = 0; w < joining; ++w) {
            start_.notify_one();
        }
    }
    std::exception_ptr failure;
    try {
        job(0);
    } catch (...) {
        failure = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!everyWorker) {
        open_ = false;
    }
    done_.wait(lock, [&] { return running_ == 0 && (!open_ || joined_ == count_ - 1); });
    open_ = false;
    job_ = nullptr;
    if (!failure) {
        failure = failure_;
    }
    failure_ = nullptr;
    lock.unlock();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace brisk::stream
