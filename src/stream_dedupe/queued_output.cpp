/*
 * Passes finished chunks from callers to one writer thread through a queue with a cap on the bytes
 * held. One mutex guards the queue, counters and flags, and one condition variable signals their
 * changes, so each waiter tests its own condition again on waking. A failed write is kept and
 * rethrown from Add and Finish.
 */
#include "stream_dedupe/queued_output.h"

#include <algorithm>
#include <utility>

namespace brisk::stream {

QueuedOutput::QueuedOutput(LineWriter& out, std::uint64_t budget)
    : out_(out), budget_(budget), thread_([this] { Loop(); }) {}

QueuedOutput::~QueuedOutput() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QueuedOutput::SetBudget(std::uint64_t budget) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        budget_ = budget;
    }
    changed_.notify_all();
}

void QueuedOutput::Add(std::string&& bytes) {
    std::unique_lock lock(mutex_);
    // With a budget of 10, a chunk of 25 waits until held_ is 0, then goes in.
    changed_.wait(lock, [&] { return failure_ || held_ == 0 || held_ + bytes.size() <= budget_; });
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    held_ += bytes.size();
    peak_ = std::max(peak_, held_);
    queue_.push_back(std::move(bytes));
    lock.unlock();
    changed_.notify_all();
}

void QueuedOutput::Finish() {
    std::unique_lock lock(mutex_);
    // Loop pops a chunk before writing it, so an empty queue alone does not mean the last bytes
    // are out.
    changed_.wait(lock, [&] { return failure_ || (queue_.empty() && !writing_); });
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

std::uint64_t QueuedOutput::PeakBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

void QueuedOutput::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_ || failure_) {
            return;
        }
        std::string bytes = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            out_.WriteBytes(bytes);
        } catch (...) {
            failed = std::current_exception();
        }
        const std::size_t size = bytes.size();
        bytes = std::string();  // freed outside the lock
        lock.lock();
        // Lowered only after the write, so the budget also covers the chunk in progress.
        held_ -= size;
        writing_ = false;
        if (failed) {
            failure_ = failed;
        }
        changed_.notify_all();
    }
}

}  // namespace brisk::stream
