/*
 * Draws the progress line from a thread of its own. When enabled, the constructor starts Run,
 * which waits out kDelay and then, tick by tick, turns the atomics set through Phase and Follow
 * into a ProgressView and writes its ProgressLine over the line before. While that thread lives,
 * the mutex guards stop_, shown_ and the writes to the terminal, so a Note cannot land in the
 * middle of a redraw. Stop has to join the thread before it erases the line, or a late redraw
 * could bring it back.
 */
#include "cli/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace brisk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Runs shorter than this show nothing: a display that flashes for a moment
// only disturbs.
constexpr auto kDelay = std::chrono::milliseconds(1000);
// Time between redraws, five a second; Stop cuts the wait short through wake_.
constexpr auto kTick = std::chrono::milliseconds(200);
// The width assumed when the terminal does not tell its own.
constexpr unsigned kDefaultColumns = 80;
// Rates and the time left wait until a phase has run this long: the first
// moments of a phase (buffers filling, threads starting) say little.
constexpr double kSettleSeconds = 0.5;

void WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;  // the display is a courtesy: never fail the run over it
        }
        // A write may take only part of the text; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
}

unsigned TerminalColumns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return kDefaultColumns;
}

// 950, 12K, 4.5M, 1.2G: a count in two or three figures.
std::string Short(double value) {
    static constexpr const char* kUnits[] = {"", "K", "M", "G", "T"};
    unsigned unit = 0;
    // The bound is 999.5, not 1000, because "%.0f" would round 999.7 up to "1000"; it becomes
    // "1.0K" instead. Past the last unit the number just grows.
    while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // The decimal stops at 9.95, where "%.1f" would begin to give "10.0": 9940 shows as "9.9K",
    // 9960 as "10K".
    std::snprintf(text, sizeof text, unit > 0 && value < 9.95 ? "%.1f%s" : "%.0f%s", value,
                  kUnits[unit]);
    return text;
}

// 42 s, 3 min 5 s, 2 h 10 min.
std::string Duration(double seconds) {
    // Rounded before it is split, so that 59.6 gives "1 min 0 s" and not "60 s".
    const auto s = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    char text[48];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s % 3600 / 60);
    }
    return text;
}

}  // namespace

bool ProgressWanted(bool quiet, const std::vector<std::string>& outputs) {
    struct stat err {};
    if (quiet || ::isatty(STDERR_FILENO) != 1 || ::fstat(STDERR_FILENO, &err) != 0) {
        return false;
    }
    for (const std::string& output : outputs) {
        struct stat out {};
        // stat follows links, so a path that leads to the terminal is found too. An output that
        // does not exist yet fails here and counts as no match.
        const int got = output == "-" ? ::fstat(STDOUT_FILENO, &out) : ::stat(output.c_str(), &out);
        // Compares the device a node stands for (st_rdev), not the node itself: two names of one
        // terminal match.
        if (got == 0 && S_ISCHR(out.st_mode) && out.st_rdev == err.st_rdev) {
            return false;
        }
    }
    return true;
}

std::string ProgressLine(const ProgressView& view, unsigned columns) {
    std::string line = "brisk-dedupe: ";
    line += view.spinner;
    line += ' ';
    line += view.phase;
    line += "...";
    if (view.percent >= 0) {
        char share[16];
        // Padded to three figures so that what follows stays in place as the share grows from 9%
        // to 10% to 100%.
        std::snprintf(share, sizeof share, " %3d%%", std::min(view.percent, 100));
        line += share;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.1f s", view.seconds);
    line += seconds;
    if (view.linesPerSecond >= 0) {
        line += ", " + Short(view.linesPerSecond) + " lines/s";
    }
    if (view.secondsLeft >= 0) {
        line += ", about " + Duration(view.secondsLeft) + " left";
    }
    // A width of 0 or 1 leaves no room, and the line comes out empty rather than the subtraction
    // wrapping around.
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

Progress::Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {
    if (enabled_) {
        // The thread starts with every signal blocked, so that SIGINT and
        // SIGTERM always reach the main thread, which holds them back while
        // it names the output's temporary file.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        // A new thread inherits the mask of the one that creates it, so the signals must be
        // blocked before the thread starts and the old mask put back after.
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        thread_ = std::thread([this] { Run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

Progress::~Progress() {
    Stop();
}

void Progress::Stop() {
    // Not joinable means that the display was not enabled or has been stopped already, so the
    // destructor can follow an explicit Stop.
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise it could change between Run's test of stop_ and its going
        // to sleep, and the wake-up would be lost until the next timeout.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) {
        WriteAll(kEraseLine);
    }
}

void Progress::Note(const std::string& text) {
    // Run gives the mutex up only while it waits, so the line is either complete or absent here.
    // The next tick draws it again below the message.
    const std::lock_guard lock(mutex_);
    WriteAll(shown_ ? kEraseLine + text : text);
}

void Progress::Run() {
    std::unique_lock lock(mutex_);
    // True only when stop_ was set before the delay passed; shown_ is then still false, and Stop
    // has nothing to erase.
    if (wake_.wait_until(lock, start_ + kDelay, [this] { return stop_; })) {
        return;
    }
    static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
    unsigned tick = 0;
    // Where the current phase began: its rates count from there.
    std::string phaseName;
    Clock::time_point phaseStart;
    std::uint64_t linesAtStart = 0;
    std::uint64_t doneAtStart = 0;
    do {
        const Clock::time_point now = Clock::now();
        ProgressView view;
        view.spinner = kSpinner[tick++ % 4];
        view.seconds = std::chrono::duration<double>(now - start_).count();
        view.phase = phase_.load(std::memory_order_relaxed);
        std::uint64_t lines = 0;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        // Pairs with the release in Follow: what was written to the state before it was handed
        // over is visible here. The relaxed loads below may come from slightly different moments,
        // which a display can bear.
        const stream::ProgressState* s = followed_.load(std::memory_order_acquire);
        if (s != nullptr) {
            view.phase = s->phase.load(std::memory_order_relaxed);
            lines = s->lines.load(std::memory_order_relaxed);
            done = s->done.load(std::memory_order_relaxed);
            total = s->total.load(std::memory_order_relaxed);
            if (total > 0) {
                view.percent = static_cast<int>(std::min(done, total) * 100 / total);
            }
        }
        // Compares the text, not the pointer. A new phase is noticed at a tick, and its rates
        // count from the figures read at that tick.
        if (phaseName != view.phase) {
            phaseName = view.phase;
            phaseStart = now;
            linesAtStart = lines;
            doneAtStart = done;
        }
        const double inPhase = std::chrono::duration<double>(now - phaseStart).count();
        if (s != nullptr && inPhase >= kSettleSeconds) {
            if (lines > linesAtStart) {
                view.linesPerSecond = static_cast<double>(lines - linesAtStart) / inPhase;
            }
            // Progress since the phase began keeps the divisor above zero, and done < total keeps
            // the unsigned subtraction from wrapping. With 200 done at the start and 600 of 1000
            // four seconds later, the rate is 100 a second and 4 seconds are left.
            if (total > 0 && done > doneAtStart && done < total) {
                const double perSecond = static_cast<double>(done - doneAtStart) / inPhase;
                view.secondsLeft = static_cast<double>(total - done) / perSecond;
            }
        }
        // The width is asked for at each redraw, so a resized terminal is followed.
        WriteAll(kEraseLine + ProgressLine(view, TerminalColumns()));
        shown_ = true;
    } while (!wake_.wait_for(lock, kTick, [this] { return stop_; }));
}

}  // namespace brisk::cli
