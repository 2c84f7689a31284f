#include "cli/progress.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace brisk::cli {

namespace {

constexpr auto kDelay = std::chrono::milliseconds(1000);
constexpr auto kTick = std::chrono::milliseconds(200);

void WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;  // the display is a courtesy: never fail the run over it
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Progress::Progress(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {
    if (enabled_) {
        // The thread starts with every signal blocked, so that SIGINT and
        // SIGTERM always reach the main thread, which holds them back while
        // it creates the output's temporary file.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        thread_ = std::thread([this] { Run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

Progress::~Progress() {
    Stop();
}

void Progress::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) {
        WriteAll("\r\033[K");
    }
}

void Progress::Run() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, start_ + kDelay, [this] { return stop_; })) {
        return;
    }
    static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
    unsigned tick = 0;
    do {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const char* phase = phase_.load(std::memory_order_relaxed);
        char share[16] = "";
        if (const stream::ProgressState* s = followed_.load(std::memory_order_acquire)) {
            phase = s->phase.load(std::memory_order_relaxed);
            const std::uint64_t total = s->total.load(std::memory_order_relaxed);
            const std::uint64_t done = s->done.load(std::memory_order_relaxed);
            if (total > 0) {
                std::snprintf(
                    share, sizeof share, " %3u%%",
                    static_cast<unsigned>(std::min<std::uint64_t>(done, total) * 100 / total));
            }
        }
        char line[128];
        std::snprintf(line, sizeof line, "\r\033[Kbrisk-dedupe: %c %s...%s %.1f s",
                      kSpinner[tick++ % 4], phase, share, seconds);
        WriteAll(line);
        shown_ = true;
    } while (!wake_.wait_for(lock, kTick, [this] { return stop_; }));
}

}  // namespace brisk::cli
