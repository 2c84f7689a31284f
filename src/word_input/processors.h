// How many processors this process may use, for the engines that share
// their work out among threads.
#pragma once

namespace brisk {

// The number of processors this process may run on (its CPU affinity, so
// that taskset and container limits count), at least 1.
unsigned AvailableProcessors() noexcept;

}  // namespace brisk
