// The big hostile inputs: a single line of 200 MB and 100 million lines of
// one byte, through the real binary, with the peak memory that each run
// needed. They take minutes and gigabytes, so they run only when
// BRISK_SLOW_TESTS=1 is set (make test-slow).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "reliability_support.h"

namespace {

using namespace brisk::reliability;

bool SlowWanted() {
    const char* wanted = std::getenv("BRISK_SLOW_TESTS");
    return wanted != nullptr && std::string(wanted) == "1";
}

std::string TempBase() {
    const char* base = std::getenv("BRISK_SLOW_DIR");
    return base != nullptr ? base : "";
}

void Report(const std::string& what, const RunResult& r, std::uint64_t inputBytes) {
    std::cout << what << ": exit " << r.exitCode << ", peak " << r.peakKb / 1024 << " MiB, "
              << static_cast<double>(r.peakKb) * 1024 / static_cast<double>(inputBytes)
              << " x the input\n";
    ::testing::Test::RecordProperty(what + " peak KiB", std::to_string(r.peakKb));
}

// One line of 200 MB without a line end, then the same with one: written
// back whole, followed by CR LF, in both modes.
TEST(SlowHostileInput, SingleLineOf200Megabytes) {
    if (!SlowWanted()) {
        GTEST_SKIP() << "set BRISK_SLOW_TESTS=1 to run";
    }
    const Dir dir(TempBase());
    constexpr std::size_t kSize = 200'000'000;
    std::string line(kSize, '\0');
    // Every byte value but CR, so that no CR LF can form.
    for (std::size_t i = 0; i < kSize; ++i) {
        const auto b = static_cast<unsigned char>((i * 131 + i / 251) % 256);
        line[i] = static_cast<char>(b == '\r' ? 'r' : b);
    }
    const std::uint64_t lineHash = ContentHash(line + "\r\n");
    for (const bool withEnd : {false, true}) {
        WriteFile(dir / "in.txt", withEnd ? line + "\r\n" : line);
        const Fingerprint in = FingerprintOf(dir / "in.txt");
        for (const char* flag : {"-q", "-kq"}) {
            SCOPED_TRACE(std::string(flag) + (withEnd ? ", ends in CR LF" : ""));
            const RunResult r = RunDedupe(RunOptions({flag, "--window", (dir / "in.txt").string(),
                                                      "-o", (dir / "out.txt").string()})
                                              .Timeout(std::chrono::minutes(10))
                                              .MeasureMemory());
            Report(std::string("200 MB line ") + flag + (withEnd ? " CRLF" : ""), r, kSize);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const Fingerprint out = FingerprintOf(dir / "out.txt");
            if (withEnd) {
                // The line and the empty last line; the empty one first when sorted.
                const std::string expected =
                    flag == std::string("-q") ? "\r\n" + line + "\r\n" : line + "\r\n\r\n";
                EXPECT_EQ(out.size, expected.size());
                EXPECT_EQ(out.hash, ContentHash(expected));
            } else {
                EXPECT_EQ(out.size, kSize + 2);
                EXPECT_EQ(out.hash, lineHash);
            }
            EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
        }
    }
}

// 100 million lines of one byte each (300 MB with CR LF): 26 distinct lines.
TEST(SlowHostileInput, HundredMillionOneByteLines) {
    if (!SlowWanted()) {
        GTEST_SKIP() << "set BRISK_SLOW_TESTS=1 to run";
    }
    const Dir dir(TempBase());
    constexpr std::uint64_t kLines = 100'000'000;
    {
        std::ofstream out(dir / "in.txt", std::ios::binary);
        std::string block;
        for (std::uint64_t i = 0; i < kLines; ++i) {
            block.push_back(static_cast<char>('z' - (i * 7) % 26));
            block += "\r\n";
            if (block.size() >= (1U << 20)) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_TRUE(out.flush());
    }
    const std::uint64_t inputBytes = kLines * 3;
    const Fingerprint in = FingerprintOf(dir / "in.txt");
    std::string sorted;
    std::string firstSeen;
    for (char c = 'a'; c <= 'z'; ++c) {
        sorted += std::string(1, c) + "\r\n";
    }
    for (std::uint64_t i = 0; i < 26; ++i) {
        firstSeen += std::string(1, static_cast<char>('z' - (i * 7) % 26)) + "\r\n";
    }
    // The last line is followed by CR LF, so an empty line ends the input.
    sorted = "\r\n" + sorted;
    firstSeen += "\r\n";
    for (const char* flag : {"", "-k"}) {
        SCOPED_TRACE(*flag == '\0' ? "alphabetised" : "keep order");
        std::vector<std::string> args;
        if (*flag != '\0') {
            args.emplace_back(flag);
        }
        args.insert(args.end(),
                    {"--window", (dir / "in.txt").string(), "-o", (dir / "out.txt").string()});
        const RunResult r =
            RunDedupe(RunOptions(args).Timeout(std::chrono::minutes(20)).MeasureMemory());
        Report(
            std::string("100M one-byte lines ") + (*flag == '\0' ? "alphabetised" : "keep order"),
            r, inputBytes);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.txt"), *flag == '\0' ? sorted : firstSeen);
        EXPECT_NE(r.err.find("Lines: 100000001\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Unique Items: 27\n"), std::string::npos) << r.err;
        EXPECT_EQ(FingerprintOf(dir / "in.txt"), in);
    }
}

}  // namespace
