// How far a run has come, for a progress display on another thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace brisk::stream {

// The phase and the bytes of it done; `total` is 0 when unknown. `lines`:
// the input's lines cut so far, where the engine counts them (0 otherwise).
struct ProgressState {
    std::atomic<const char*> phase{"reading"};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> lines{0};
};

}  // namespace brisk::stream
