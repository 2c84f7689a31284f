// A one-line progress display on standard error for runs that take longer
// than about a second: the current phase, the share of its bytes done when
// known, and the time so far, redrawn a few times a second by a thread of its
// own, and erased when the run ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stream_dedupe/progress_state.h"

namespace brisk::cli {

class Progress {
  public:
    // Shows nothing at all unless `enabled` (standard error is a terminal and
    // the run is not quiet).
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Names the phase now running ("reading", "sorting", ...); a static string.
    void Phase(const char* name) noexcept { phase_.store(name, std::memory_order_relaxed); }

    // Shows the phase and share of a run that reports them itself (the
    // streaming engine) instead; null goes back to Phase. `state` must outlive
    // the display, or the next Follow or Stop.
    void Follow(const stream::ProgressState* state) noexcept {
        followed_.store(state, std::memory_order_release);
    }

    // Stops the display and erases its line; later calls do nothing.
    void Stop();

  private:
    void Run();

    bool enabled_;
    std::atomic<const char*> phase_{"starting"};
    std::atomic<const stream::ProgressState*> followed_{nullptr};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace brisk::cli
