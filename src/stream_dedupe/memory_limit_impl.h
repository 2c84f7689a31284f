// The template part of memory_limit.h.
#pragma once

#include <charconv>
#include <limits>

namespace brisk::stream {

namespace memory_detail {

// A v1 limit this high means "no limit" (the kernel reports the largest page
// multiple of 2^63 - 1).
inline constexpr std::uint64_t kUnlimitedV1 = std::uint64_t{1} << 62;

// Accepts a number only when it fills the whole text apart from trailing spaces and newlines.
// "4096\n" gives 4096, while "max\n", an empty text or a value too big for 64 bits gives nothing;
// that is how a v2 group without a limit drops out.
inline std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

inline std::optional<std::uint64_t> NumberIn(const std::optional<std::string>& text) {
    return text ? ParseNumber(*text) : std::nullopt;
}

// The root group, "/" or empty, adds no path part: "/sys/fs/cgroup" with "/" and "memory.max"
// gives "/sys/fs/cgroup/memory.max", and with "/a" it gives "/sys/fs/cgroup/a/memory.max".
inline std::string Join(const std::string& root, std::string_view group, const char* file) {
    std::string path = root;
    if (!group.empty() && group != "/") {
        if (group.front() != '/') {
            path += '/';
        }
        path += group;
    }
    path += '/';
    path += file;
    return path;
}

}  // namespace memory_detail

template <class ReadFile>
std::optional<std::uint64_t> CgroupAvailable(std::string_view procSelfCgroup,
                                             const ReadFile& readFile, const std::string& v2Root,
                                             const std::string& v1Root) {
    using memory_detail::Join;
    using memory_detail::NumberIn;
    std::optional<std::uint64_t> best;
    // Keeps the smallest allowance over the lines examined. An unreadable usage counts as 0, and
    // usage above the limit leaves 0, as the unsigned subtraction would otherwise wrap: limit 100
    // with usage 130 gives 0.
    auto consider = [&](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> usage) {
        if (!limit) {
            return;
        }
        const std::uint64_t used = usage.value_or(0);
        const std::uint64_t left = *limit > used ? *limit - used : 0;
        best = best ? std::min(*best, left) : left;
    };
    while (!procSelfCgroup.empty()) {
        const std::size_t newline = procSelfCgroup.find('\n');
        const std::string_view line = procSelfCgroup.substr(0, newline);
        // The last line may lack a newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, so the whole remainder is dropped instead.
        procSelfCgroup.remove_prefix(newline == std::string_view::npos ? procSelfCgroup.size()
                                                                       : newline + 1);
        // hierarchy-id:controllers:path
        const std::size_t first = line.find(':');
        // Only the first two colons split the line, so a path that contains colons stays whole.
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view group = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            consider(NumberIn(readFile(Join(v2Root, group, "memory.max"))),
                     NumberIn(readFile(Join(v2Root, group, "memory.current"))));
            continue;
        }
        bool memory = false;
        // Compares whole names between commas: "cpu,memory" matches at its second name, but a
        // longer name that merely contains "memory" does not.
        for (std::string_view rest = controllers; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            memory = memory || rest.substr(0, comma) == "memory";
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
        if (!memory) {
            continue;
        }
        // In a container the group's own folder is often mounted as the
        // root: try the named path first, then the root.
        for (const std::string_view where : {group, std::string_view("/")}) {
            const auto limit = NumberIn(readFile(Join(v1Root, where, "memory.limit_in_bytes")));
            if (limit) {
                if (*limit < memory_detail::kUnlimitedV1) {
                    consider(limit,
                             NumberIn(readFile(Join(v1Root, where, "memory.usage_in_bytes"))));
                }
                // The first limit that parses settles the line, even one that means unlimited; the
                // root is tried only when the named path yields no number.
                break;
            }
        }
    }
    return best;
}

}  // namespace brisk::stream
