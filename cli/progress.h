// A one-line progress display on standard error for runs that take longer
// than about a second: the current phase, the share of its bytes done when
// known, the time so far, lines per second and the time left where they are
// known, redrawn a few times a second by a thread of its own in place (a
// carriage return, the line, cut to the terminal's width so that it never
// wraps), and erased when the run ends: nothing of it stays in the
// terminal's scrollback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_dedupe/progress_state.h"

namespace brisk::cli {

// What erases the display's line: back to its start, erase to its end.
inline constexpr const char* kEraseLine = "\r\033[K";

// Whether a run shows the display: standard error is a terminal, the run is
// not quiet, and none of `outputs` (paths; "-" is standard output) is that
// same terminal, where the display would be drawn among the lines.
bool ProgressWanted(bool quiet, const std::vector<std::string>& outputs);

// One state of the display, for ProgressLine.
struct ProgressView {
    const char* phase = "";
    char spinner = '|';
    double seconds = 0;          // since the run began
    int percent = -1;            // of the phase's bytes; -1 unknown
    double linesPerSecond = -1;  // in this phase; -1 unknown
    double secondsLeft = -1;     // of this phase; -1 unknown
};

// The display's text, without the erasing that precedes it, at most
// `columns` - 1 characters (so that the cursor never reaches the last column).
std::string ProgressLine(const ProgressView& view, unsigned columns);

class Progress {
  public:
    // Shows nothing at all unless `enabled` (ProgressWanted).
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Names the phase now running ("reading", "sorting", ...); a static string.
    void Phase(const char* name) noexcept { phase_.store(name, std::memory_order_relaxed); }

    // Shows the phase, share and lines of a run that reports them itself (the
    // streaming engine) instead; null goes back to Phase. `state` must outlive
    // the display, or the next Follow or Stop.
    void Follow(const stream::ProgressState* state) noexcept {
        followed_.store(state, std::memory_order_release);
    }

    // Writes a message of whole lines to standard error, on a line of its
    // own: the display's line is erased first and drawn again afterwards.
    void Note(const std::string& text);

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
