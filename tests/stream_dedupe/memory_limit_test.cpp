// The memory limit's sources: the control group's allowance, MemAvailable,
// the default, and the sizes in messages.
#include "stream_dedupe/memory_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisk::stream {
namespace {

// Each case hands CgroupAvailable the text of a cgroup file and a map in place of the two mount
// points, and expects the limit less the usage: 1073741824 - 73741824 leaves 1000000000. Usage
// past the limit gives 0 rather than wrapping around, a missing usage file counts as no usage, and
// no limit at all gives nullopt, which differs from 0.
TEST(MemoryLimit, ReadsTheGroupsAllowance) {
    struct Case {
        const char* name;
        std::string cgroup;
        std::map<std::string, std::string> files;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"v2 with a limit",
         "0::/user.slice/job\n",
         {{"/v2/user.slice/job/memory.max", "1073741824\n"},
          {"/v2/user.slice/job/memory.current", "73741824\n"}},
         1000000000},
        {"v2 without a limit", "0::/job\n", {{"/v2/job/memory.max", "max\n"}}, std::nullopt},
        {"v2 usage beyond the limit",
         "0::/\n",
         {{"/v2/memory.max", "100\n"}, {"/v2/memory.current", "200\n"}},
         0},
        {"v1 with a limit",
         "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n",
         {{"/v1/docker/abc/memory.limit_in_bytes", "536870912\n"},
          {"/v1/docker/abc/memory.usage_in_bytes", "36870912\n"}},
         500000000},
        {"v1 unlimited",
         "4:cpuset,memory:/x\n",
         {{"/v1/x/memory.limit_in_bytes", "9223372036854771712\n"}},
         std::nullopt},
        {"v1 in a container: the group's folder is the root",
         "4:memory:/docker/abc\n",
         {{"/v1/memory.limit_in_bytes", "2048\n"}, {"/v1/memory.usage_in_bytes", "48\n"}},
         2000},
        {"no memory controller", "3:cpu:/x\n1:name=systemd:/\n", {}, std::nullopt},
        {"hybrid: the smaller allowance",
         "0::/a\n4:memory:/b\n",
         {{"/v2/a/memory.max", "5000\n"}, {"/v1/b/memory.limit_in_bytes", "3000\n"}},
         3000},
    };
    for (const Case& c : cases) {
        // A path absent from the map reads as nullopt, like a file that cannot be opened. The
        // container case depends on it: nothing is found under /v1/docker/abc, so the answer has
        // to come from /v1 itself, 2048 - 48 = 2000.
        const auto read = [&](const std::string& path) -> std::optional<std::string> {
            const auto it = c.files.find(path);
            if (it == c.files.end()) {
                return std::nullopt;
            }
            return it->second;
        };
        EXPECT_EQ(CgroupAvailable(c.cgroup, read, "/v2", "/v1"), c.expected) << c.name;
    }
}

TEST(MemoryLimit, MemAvailableAndTheDefault) {
    // The value is scaled from kB to bytes, 2048 * 1024 = 2097152, and the lines before it must be
    // passed over.
    EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:    2048 kB\n"),
              2048U * 1024);
    EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\n"), std::nullopt);
    // The default depends on the machine, so only its bounds can be checked: above zero and no
    // more than the physical memory.
    const std::uint64_t limit = DefaultMemoryLimit();
    EXPECT_GT(limit, 0U);
    EXPECT_LE(limit, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// Below 1024 the size stays in bytes, with a singular for 1. Small multiples keep one decimal,
// 1536 / 1024 = 1.5, while 200 MiB has none.
TEST(MemoryLimit, FormatsSizes) {
    EXPECT_EQ(FormatBytes(1), "1 byte");
    EXPECT_EQ(FormatBytes(1000), "1000 bytes");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(std::uint64_t{200} << 20), "200 MiB");
    EXPECT_EQ(FormatBytes(std::uint64_t{3} << 30), "3.0 GiB");
}

}  // namespace
}  // namespace brisk::stream
