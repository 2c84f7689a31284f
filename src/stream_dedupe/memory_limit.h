// The memory a run may use: an explicit --memory value, or by default a share
// of what the machine or the process's control group really offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisk::stream {

// The share of the available memory taken by default. The rest is left for
// the page cache that the temporary files and the output pass through, and
// for the rest of the machine.
inline constexpr std::uint64_t kDefaultShareNumerator = 3;
inline constexpr std::uint64_t kDefaultShareDenominator = 4;

// The memory limit of the control group named by the contents of
// /proc/self/cgroup, read through `readFile` (a path to its contents, nothing
// when the file is absent). cgroup v2 ("0::/path") reads memory.max and
// memory.current under `v2Root`; v1 (a line naming the "memory" controller)
// reads memory.limit_in_bytes and memory.usage_in_bytes under `v1Root`. The
// result is what the group still allows (limit less usage); nothing when
// the group has no limit ("max", or a v1 value beyond any real memory).
template <class ReadFile>
std::optional<std::uint64_t> CgroupAvailable(std::string_view procSelfCgroup,
                                             const ReadFile& readFile,
                                             const std::string& v2Root = "/sys/fs/cgroup",
                                             const std::string& v1Root = "/sys/fs/cgroup/memory");

// MemAvailable of /proc/meminfo contents, in bytes; nothing when absent.
std::optional<std::uint64_t> ParseMemAvailable(std::string_view procMeminfo);

// The default limit: kDefaultShare of the smaller of the group's allowance and
// MemAvailable (of the physical memory when neither can be read).
std::uint64_t DefaultMemoryLimit();

// Gives the pages that the heaps hold free back to the system (glibc's
// malloc_trim; nothing elsewhere). It walks every heap: for now and then.
void ReturnFreePages() noexcept;

// "1.5 GiB", "640 KiB", "12 bytes": for messages.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace brisk::stream

#include "stream_dedupe/memory_limit_impl.h"
