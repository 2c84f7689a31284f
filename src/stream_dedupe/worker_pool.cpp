#include "stream_dedupe/worker_pool.h"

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
        stopping_.store(true, std::memory_order_release);
    }
    start_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

namespace {

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

void WorkerPool::Loop(unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
        // The next phase usually follows at once: watch for it a little.
        bool started = false;
        for (unsigned round = 0; round < kSpinRounds; ++round) {
            if (generation_.load(std::memory_order_acquire) != seen ||
                stopping_.load(std::memory_order_acquire)) {
                started = true;
                break;
            }
            Pause();
        }
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!started) {
                ++sleepers_;
                start_.wait(lock, [&] {
                    return stopping_.load(std::memory_order_acquire) ||
                           generation_.load(std::memory_order_acquire) != seen;
                });
                --sleepers_;
            }
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
            seen = generation_.load(std::memory_order_acquire);
            job = job_;
        }
        std::exception_ptr failure;
        try {
            (*job)(worker);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) {
                failure_ = failure;
            }
        }
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The last one: the caller may be asleep. Taking the mutex
            // orders this after its check of running_.
            { const std::lock_guard<std::mutex> lock(mutex_); }
            done_.notify_one();
        }
    }
}

void WorkerPool::Run(const std::function<void(unsigned)>& job) {
    if (count_ == 1) {
        job(0);
        return;
    }
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        failure_ = nullptr;
        running_.store(count_ - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        wake = sleepers_ > 0;
    }
    if (wake) {
        start_.notify_all();
    }
    std::exception_ptr failure;
    try {
        job(0);
    } catch (...) {
        failure = std::current_exception();
    }
    for (unsigned round = 0; round < kSpinRounds && running_.load(std::memory_order_acquire) != 0;
         ++round) {
        Pause();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return running_.load(std::memory_order_acquire) == 0; });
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
