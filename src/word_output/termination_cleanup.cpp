// The registry is a fixed table of slots, each claimed and released with an
// atomic state, so that the handler (which may run on any thread, at any
// moment) reads only slots that are completely filled in, and registration
// needs neither a lock nor memory from the allocator.
#include "word_output/termination_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace brisk {

namespace {

// Live writers at one time: one per run in both programs; the table leaves
// room for tests and for a program that writes several outputs at once.
constexpr int kSlots = 64;

enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    int folderFd = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

Slot g_slots[kSlots];
std::atomic<const char*> g_note{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads the note");

// The signals that end a run from outside: interrupt, terminate, the
// terminal hung up, quit.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void OnTermination(int signal) {
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == kReady) {
            ::unlinkat(slot.folderFd, slot.name, 0);
        }
    }
    if (const char* note = g_note.load(std::memory_order_acquire); note != nullptr) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, std::strlen(note));
    }
    ::_exit(128 + signal);
}

}  // namespace

void InstallTerminationCleanup() {
    struct sigaction action {};
    action.sa_handler = OnTermination;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
}

void SetTerminationNote(const char* note) noexcept {
    g_note.store(note, std::memory_order_release);
}

int RegisterTemporaryFile(int folderFd, const char* name) noexcept {
    const std::size_t length = std::strlen(name);
    if (length >= sizeof(Slot::name)) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling,
                                                     std::memory_order_acquire)) {
            g_slots[i].folderFd = folderFd;
            std::memcpy(g_slots[i].name, name, length + 1);
            g_slots[i].state.store(kReady, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void UnregisterTemporaryFile(int slot) noexcept {
    if (slot >= 0 && slot < kSlots) {
        g_slots[slot].state.store(kFree, std::memory_order_release);
    }
}

}  // namespace brisk
