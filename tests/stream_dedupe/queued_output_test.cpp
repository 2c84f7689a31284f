// The sorted output's queue: the chunks reach the output whole and in the
// order queued, no more bytes are held than the budget lets through while
// the output is slower than the formatting, and a failed write stops the
// queue with the output's error.
#include "stream_dedupe/queued_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/files.h"

namespace {

using brisk::LineEnd;
using brisk::LineWriter;
using brisk::stream::QueuedOutput;
using brisk::test_support::TempDir;

// A slow reader at the far end of a FIFO, so that the queue fills: every
// chunk must wait for room within the budget.
TEST(QueuedOutput, KeepsOrderAndBudgetBeforeASlowOutput) {
    const TempDir dir;
    const std::string fifo = (dir.path() / "out.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buffer[512];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ::close(fd);
    });
    std::string sent;
    constexpr std::uint64_t kBudget = 8192;
    std::uint64_t peak = 0;
    {
        LineWriter out(fifo, LineEnd::Lf);
        QueuedOutput queue(out, kBudget);
        std::mt19937 random(7);
        for (int chunk = 0; chunk < 300; ++chunk) {
            std::string bytes(1 + random() % 3000, static_cast<char>('a' + chunk % 26));
            bytes += std::to_string(chunk) + "\n";
            sent += bytes;
            queue.Add(std::move(bytes));
        }
        queue.Finish();
        peak = queue.PeakBytes();
        out.Commit();
    }
    reader.join();
    EXPECT_EQ(received, sent);
    EXPECT_LE(peak, kBudget);
    EXPECT_GT(peak, 0U);
}

// A chunk larger than the whole budget still goes through, alone.
TEST(QueuedOutput, ChunkLargerThanTheBudgetGoesAlone) {
    const TempDir dir;
    const std::string path = (dir.path() / "out.txt").string();
    std::string sent;
    {
        LineWriter out(path, LineEnd::Lf);
        QueuedOutput queue(out, 10);
        for (int chunk = 0; chunk < 20; ++chunk) {
            std::string bytes(100 + chunk, 'x');
            sent += bytes;
            queue.Add(std::move(bytes));
        }
        queue.Finish();
        EXPECT_LE(queue.PeakBytes(), 119U);
        out.Commit();
    }
    EXPECT_EQ(brisk::test_support::ReadFile(path), sent);
}

TEST(QueuedOutput, FailedWriteIsRethrown) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    LineWriter out("/dev/full", LineEnd::Lf);
    QueuedOutput queue(out, std::uint64_t{1} << 20);
    std::string error;
    try {
        for (int chunk = 0; chunk < 1000; ++chunk) {
            queue.Add(std::string(64 << 10, 'x'));
        }
        queue.Finish();
    } catch (const brisk::OutputError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
}

}  // namespace
