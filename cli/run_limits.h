// What a run of brisk-dedupe may take: its memory limit, its threads, and
// how its inputs are read.
#pragma once

#include <cstdint>

#include "byte_source/byte_source.h"
#include "cli/options.h"

namespace brisk::cli {

// -m, or the default share of the memory available, within half of what
// RLIMIT_AS and RLIMIT_DATA leave the process to map.
std::uint64_t MemoryLimit(const Options& o);

// Half of the address space and data that the process's limits leave it
// (UINT64_MAX when neither is set), with room for `threads` stacks.
std::uint64_t AddressSpaceShare(unsigned threads);

// -j, or the CPUs this process may run on.
unsigned ThreadCount(const Options& o);

// How the inputs and lists are read: decompressed unless --raw; xz's
// decoder on -j threads.
input::SourceOptions SourceOptionsOf(const Options& o);

}  // namespace brisk::cli
