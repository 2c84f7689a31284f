/*
 * One thread writes the batches in the order Add queued them. The queue and its state are shared
 * under one mutex, which is released during the writing so that Add can go on queuing. The first
 * exception ends the writing for good: it is kept, and later calls of Add and Finish rethrow it.
 * Written or not, each piece's block goes back to the reader.
 */
#include "stream_dedupe/streamed_output.h"

#include <utility>

namespace brisk::stream {

// thread_ is declared last, so the mutex, queue and flags exist before Loop first touches them.
StreamedOutput::StreamedOutput(LineWriter& out, BlockReader& reader)
    : out_(out), reader_(reader), thread_([this] { Loop(); }) {}

StreamedOutput::~StreamedOutput() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // The thread is joined, so the queue needs no lock here; blocks of batches never written still
    // go back.
    for (std::vector<Piece>& batch : queue_) {
        for (Piece& p : batch) {
            reader_.Recycle(p.block);
        }
    }
}

void StreamedOutput::Add(std::vector<Piece>&& pieces) {
    std::uint64_t bytes = 0;
    for (const Piece& p : pieces) {
        bytes += p.apart.capacity();
    }
    std::unique_lock lock(mutex_);
    if (!failure_) {
        held_ += bytes;
        queue_.push_back(std::move(pieces));
        lock.unlock();
        changed_.notify_all();
        return;
    }
    const std::exception_ptr failed = failure_;
    lock.unlock();
    for (Piece& p : pieces) {
        reader_.Recycle(p.block);
    }
    std::rethrow_exception(failed);
}

void StreamedOutput::Finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last batch leaves it before it is written.
    changed_.wait(lock, [&] { return failure_ || (queue_.empty() && !writing_); });
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

std::uint64_t StreamedOutput::HeldBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void StreamedOutput::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // After a failure, batches still queued stay there for the destructor to recycle.
        if (stopping_ || failure_) {
            return;
        }
        std::vector<Piece> batch = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        // Set before the first batch came.
        const std::string_view end = LineEndBytes(out_.line_end());
        std::exception_ptr failed;
        std::uint64_t bytes = 0;
        for (Piece& p : batch) {
            // Once a write has failed, the rest of the batch is only recycled.
            if (!failed) {
                try {
                    out_.WriteBytes({p.block->data(), p.moved});
                    out_.WriteBytes(p.apart);
                    if (p.openEnd) {
                        out_.WriteBytes(end);
                    }
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            bytes += p.apart.capacity();
            reader_.Recycle(p.block);
        }
        lock.lock();
        held_ -= bytes;
        writing_ = false;
        if (failed) {
            failure_ = failed;
        }
        changed_.notify_all();
    }
}

}  // namespace brisk::stream
