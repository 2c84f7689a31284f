// The sorted output's writer: a thread of its own writes the formatted
// chunks in the order they were queued, while the workers sort and format
// the next group of lines. The output's write calls, one thread's work
// however many workers format, then run beside the sort instead of after
// it. The bytes queued stay within a budget: a chunk that would pass it
// waits for the writer to make room (but one chunk is always let through,
// so that a budget smaller than a chunk still moves).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "word_output/line_writer.h"

namespace brisk::stream {

class QueuedOutput {
  public:
    QueuedOutput(LineWriter& out, std::uint64_t budget);
    // Stops the thread once its current write returns; what was not written
    // yet is dropped (the run failed).
    ~QueuedOutput();
    QueuedOutput(const QueuedOutput&) = delete;
    QueuedOutput& operator=(const QueuedOutput&) = delete;

    // The most bytes queued from now on.
    void SetBudget(std::uint64_t budget);
    // Queues `bytes` after what is queued, waiting for room within the
    // budget. Rethrows what stopped the writing (an OutputError).
    void Add(std::string&& bytes);
    // Waits until everything queued is written; rethrows as Add does.
    void Finish();
    // The most bytes that were queued at once.
    std::uint64_t PeakBytes() const;

  private:
    void Loop();

    LineWriter& out_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::uint64_t budget_;
    std::uint64_t held_ = 0;  // the bytes queued and the one being written
    std::uint64_t peak_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace brisk::stream
