// The memory limit's sources and the streaming cutter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "partition_dedupe/line_source.h"
#include "partition_dedupe/memory_limit.h"
#include "partition_dedupe/model.h"

namespace brisk::partition {
namespace {

// Feeds CgroupAvailable invented group lists and files, so the result does not depend on the
// machine running the test.
TEST(MemoryLimit, ReadsTheGroupsAllowance) {
    struct Case {
        const char* name;
        std::string cgroup;
        std::map<std::string, std::string> files;
        // No value means that no limit was found; 0 means that a limit exists and nothing is left
        // of it.
        std::optional<std::uint64_t> expected;
    };
    // The allowance is the limit less the usage: 1073741824 - 73741824 = 1000000000. Usage of 200
    // against a limit of 100 gives 0 rather than wrapping around, and a missing usage file counts
    // as no usage, as in the hybrid case, where 5000 and 3000 give 3000. In the container case the
    // group's own path has no file, so the root's values apply: 2048 - 48 = 2000.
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
        // Stands in for reading files: a path not in the map behaves as a missing file, so looking
        // in the wrong place changes the result.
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
    // The kernel's kB are units of 1024 bytes. Other fields come first, so the value has to be
    // found by its name, not its position.
    EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:    2048 kB\n"),
              2048U * 1024);
    EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\n"), std::nullopt);
    // The value depends on the machine, so only its bounds are checked: above 0 and no more than
    // the physical memory, pages times page size.
    const std::uint64_t limit = DefaultMemoryLimit();
    EXPECT_GT(limit, 0U);
    EXPECT_LE(limit, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// Units step by 1024, so 1000 is still given in bytes and 1536 is 1.5 KiB. 200 MiB has no decimal,
// 3.0 GiB keeps one.
TEST(MemoryLimit, FormatsSizes) {
    EXPECT_EQ(FormatBytes(1), "1 byte");
    EXPECT_EQ(FormatBytes(1000), "1000 bytes");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(std::uint64_t{200} << 20), "200 MiB");
    EXPECT_EQ(FormatBytes(std::uint64_t{3} << 30), "3.0 GiB");
}

// Cuts `bytes` with its first `split` bytes already in memory and the rest
// from a pipe.
model::Cut CutThroughSource(const std::string& bytes, std::size_t split, Eol eol) {
    int pipeEnds[2];
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(::pipe(pipeEnds), 0);
    // The writing needs its own thread: a pipe holds a limited amount, so a long rest would block
    // the writer until Cut reads. Closing the write end is what lets Cut see the end of the input.
    std::thread writer([&] {
        const std::string rest = bytes.substr(split);
        std::size_t done = 0;
        while (done < rest.size()) {
            // A write may take only part of the bytes, so the loop goes on from `done`.
            const ssize_t n = ::write(pipeEnds[1], rest.data() + done, rest.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(pipeEnds[1]);
    });
    Input input;
    input.name = "test";
    input.buffered = std::make_shared<Text>(std::string_view(bytes).substr(0, split));
    input.fd = pipeEnds[0];
    model::Cut cut;
    std::uint64_t read = 0;
    LineSource source(eol);
    cut.end = source.Cut(
        input, [&](std::string_view line) { cut.lines.emplace_back(line); },
        [&](std::size_t n) { read += n; });
    // The thread uses this function's locals by reference and must end before they do. The read
    // end is closed only afterwards, since writing to a pipe without a reader raises SIGPIPE.
    writer.join();
    ::close(pipeEnds[0]);
    // The reported sizes must cover the buffered bytes as well as those from the pipe.
    EXPECT_EQ(read, bytes.size());
    return cut;
}

TEST(LineSource, CutsByTheRulesAtEverySplitOfTheInput) {
    // The last input gives its length of 13 explicitly, as the string would otherwise stop at the
    // NUL.
    const std::vector<std::string> inputs = {
        "",
        "a",
        "\n",
        "\r\n",
        "a\nb\n",
        "a\r\nb\r\n",
        "a\r\nb\nc\r\n",  // CR LF input: the lone LF stays in its line
        "a\nb\r\nc\n",    // LF input: the CR stays in its line
        "a\r\n\n\r\nb",   // a lone LF at the start of a CR LF line
        "\r\r\n\r",       // CRs around the line end
        "no line end at all\r",
        "x\n\n\ny",
        std::string("nul\0byte\n\xff\x80\r\n", 13),
    };
    for (const std::string& bytes : inputs) {
        for (const Eol eol : {Eol::Auto, Eol::CrLf, Eol::Lf}) {
            const model::Cut expected = model::CutLines(bytes, eol);
            // Both ends are included: 0 takes everything from the pipe, the full size everything
            // from memory. In between, a CR can be the last buffered byte and its LF the first
            // from the pipe.
            for (std::size_t split = 0; split <= bytes.size(); ++split) {
                const model::Cut got = CutThroughSource(bytes, split, eol);
                EXPECT_EQ(got.lines, expected.lines) << testing::PrintToString(bytes) << " eol "
                                                     << static_cast<int>(eol) << " split " << split;
                EXPECT_EQ(got.end, expected.end) << testing::PrintToString(bytes);
            }
        }
    }
}

TEST(LineSource, LinesAcrossReadBlocksAndLongerThanOne) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += std::string(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26));
        // The first line is empty and ends in CR LF, so Auto settles on CR LF, and the lone LFs of
        // the following lines stay inside longer lines. Under Lf the same bytes are cut at each of
        // them.
        bytes += i % 3 == 0 ? "\r\n" : "\n";
    }
    bytes += std::string(3 * kReadBlock + 5, 'z');  // a last line of several blocks
    bytes += "\r\nend";
    for (const Eol eol : {Eol::Auto, Eol::Lf}) {
        const model::Cut expected = model::CutLines(bytes, eol);
        // The input is over a million bytes long, so three splits stand for all: nothing buffered,
        // one byte, and half.
        for (const std::size_t split : {std::size_t{0}, std::size_t{1}, bytes.size() / 2}) {
            const model::Cut got = CutThroughSource(bytes, split, eol);
            EXPECT_EQ(got.lines, expected.lines) << "split " << split;
        }
    }
}

}  // namespace
}  // namespace brisk::partition
