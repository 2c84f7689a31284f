/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware's
 * count when the mask cannot be read, then to 1.
 */
#include "word_input/processors.h"

#include <sched.h>

#include <thread>

namespace brisk {

unsigned AvailableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace brisk
