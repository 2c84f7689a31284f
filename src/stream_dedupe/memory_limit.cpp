/*
 * Derives a default memory budget from the system's own figures and renders byte counts as text.
 * DefaultMemoryLimit starts from the kernel's estimate of available memory, falls back to physical
 * memory, lowers the figure to the control group's allowance when there is one, and then takes a
 * fixed share. Nothing is cached, so each call reads the files again.
 */
#include "stream_dedupe/memory_limit.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace brisk::stream {

namespace {

// Reads until the stream ends instead of asking for a size, since files under /proc report a size
// of zero. A file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void ReturnFreePages() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

std::optional<std::uint64_t> ParseMemAvailable(std::string_view procMeminfo) {
    const std::string_view key = "MemAvailable:";
    const std::size_t at = procMeminfo.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = procMeminfo.substr(at + key.size());
    // std::from_chars skips no whitespace, so the padding before the number has to go first.
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    std::uint64_t kib = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (error != std::errc() || end == rest.data()) {
        return std::nullopt;
    }
    // The kernel's "kB" here means 1024 bytes: "MemAvailable:    2048 kB" gives 2097152. Parsing
    // stops at the space before the unit.
    return kib * 1024;
}

std::uint64_t DefaultMemoryLimit() {
    const std::optional<std::string> meminfo = ReadSmallFile("/proc/meminfo");
    std::optional<std::uint64_t> available = meminfo ? ParseMemAvailable(*meminfo) : std::nullopt;
    if (!available) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 when it cannot tell; 1 GiB is assumed then.
        available = pages > 0 && pageSize > 0
                        ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                        : std::uint64_t{1} << 30;
    }
    if (const auto group = ReadSmallFile("/proc/self/cgroup")) {
        if (const auto allowed = CgroupAvailable(*group, ReadSmallFile)) {
            available = std::min(*available, *allowed);
        }
    }
    // Dividing first keeps the product from overflowing, at the cost of a few bytes: 10 gives 10 /
    // 4 * 3 = 6.
    return *available / kDefaultShareDenominator * kDefaultShareNumerator;
}

std::string FormatBytes(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

}  // namespace brisk::stream
