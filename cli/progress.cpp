#include "cli/progress.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
        char line[96];
        std::snprintf(line, sizeof line, "\r\033[Kbrisk-dedupe: %c %s... %.1f s",
                      kSpinner[tick++ % 4], phase_.load(std::memory_order_relaxed), seconds);
        WriteAll(line);
        shown_ = true;
    } while (!wake_.wait_for(lock, kTick, [this] { return stop_; }));
}

}  // namespace brisk::cli
