#include "byte_source/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

using brisk::ReadError;
using brisk::input::OpenByteSource;
using brisk::input::SourceFromDescriptor;

std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/byte_source_test." + std::to_string(::getpid()) +
           "." + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Everything the source gives, read in pieces of `step` bytes.
std::string ReadAll(brisk::input::ByteSource& in, std::size_t step) {
    std::string all;
    std::string buffer(step, '\0');
    for (std::size_t n; (n = in.Read(buffer.data(), step)) != 0;) {
        all.append(buffer, 0, n);
    }
    return all;
}

TEST(ByteSource, RegularFileIsReadWholeAndItsSizeKnown) {
    const std::string path = TempPath("whole");
    std::string bytes;
    for (int i = 0; i < 10000; ++i) {
        bytes += std::to_string(i) + "\n";
    }
    WriteFile(path, bytes);
    for (const std::size_t step : {1UL, 7UL, 4096UL, 1UL << 20}) {
        auto in = OpenByteSource(path, {});
        EXPECT_EQ(in->KnownSize(), bytes.size());
        EXPECT_EQ(ReadAll(*in, step), bytes) << "step " << step;
        EXPECT_EQ(in->Name(), path);
    }
    std::remove(path.c_str());
}

TEST(ByteSource, FileIsReadToTheSizeItHadWhenOpened) {
    const std::string path = TempPath("grows");
    WriteFile(path, "a\nb\n");
    auto in = OpenByteSource(path, {});
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("c\n", f);
    std::fclose(f);
    EXPECT_EQ(ReadAll(*in, 64), "a\nb\n");
    std::remove(path.c_str());
}

TEST(ByteSource, FileThatShrinksIsAnErrorNamingIt) {
    const std::string path = TempPath("shrinks");
    WriteFile(path, std::string(100000, 'x'));
    auto in = OpenByteSource(path, {});
    char buffer[1000];
    ASSERT_EQ(in->Read(buffer, sizeof buffer), sizeof buffer);
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    try {
        ReadAll(*in, 1000);
        FAIL() << "a shrunk file read as complete";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_NE(std::string(e.what()).find("shrank"), std::string::npos) << e.what();
    }
    std::remove(path.c_str());
}

// Writes `bytes` into `fd` in small, uneven writes of 1 to `most` bytes, as
// a slow producer makes them, then closes it.
void WriteUnevenlyAndClose(int fd, const std::string& bytes, std::size_t most) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(1 + at % most, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        at += n;
    }
    ::close(fd);
}

TEST(ByteSource, PipeIsReadUntilItsWriterCloses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += std::string(static_cast<std::size_t>(i % 97), 'p') + "\n";
    }
    std::thread writer([&] { WriteUnevenlyAndClose(fds[1], expected, 13); });
    auto in = SourceFromDescriptor(fds[0], "-", true);
    EXPECT_FALSE(in->KnownSize());
    EXPECT_EQ(ReadAll(*in, 4096), expected);
    writer.join();
}

// A pipe read through a source is given more room than the kernel's 64 KiB
// (1 MiB where pipe-max-size allows), so that a writer that outpaces the
// reader for a moment is not stopped; what is read stays the same.
TEST(ByteSource, PipeIsGivenMoreRoomAndStillReadWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_GETPIPE_SZ), 64 << 10);
    auto in = SourceFromDescriptor(fds[0], "-", true);
    const int room = ::fcntl(fds[1], F_GETPIPE_SZ);
    EXPECT_GT(room, 64 << 10);
    EXPECT_LE(room, 1 << 20);
    // The room holds a whole write of that size with no reader at work.
    const std::string bytes(static_cast<std::size_t>(room), 'r');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), room);
    ::close(fds[1]);
    EXPECT_EQ(ReadAll(*in, 7000), bytes);
}

// A FIFO named on the command line is opened by its path and given the
// same room as a pipe; its bytes come through whole.
TEST(ByteSource, FifoOpenedByPathIsGivenMoreRoom) {
    const std::string path = TempPath("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        expected += "fifo line " + std::to_string(i) + "\n";
    }
    int room = 0;
    std::promise<void> opened;
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Enough for the look at the first bytes; then, once the source is
        // open (and has grown the pipe), the room and the rest.
        constexpr std::size_t kHead = 1000;
        ASSERT_EQ(::write(fd, expected.data(), kHead), static_cast<ssize_t>(kHead));
        opened.get_future().wait();
        room = ::fcntl(fd, F_GETPIPE_SZ);
        ASSERT_EQ(::write(fd, expected.data() + kHead, expected.size() - kHead),
                  static_cast<ssize_t>(expected.size() - kHead));
        ::close(fd);
    });
    auto in = OpenByteSource(path, {});
    opened.set_value();
    EXPECT_EQ(ReadAll(*in, 4096), expected);
    writer.join();
    EXPECT_GT(room, 64 << 10);
    std::remove(path.c_str());
}

// A socket on standard input (as a service manager may give) has no pipe
// size to change: it is read as it comes, small uneven writes included.
TEST(ByteSource, SocketIsReadUntilItsWriterCloses) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += std::string(static_cast<std::size_t>(i % 89), 's') + "\n";
    }
    std::thread writer([&] { WriteUnevenlyAndClose(fds[1], expected, 11); });
    auto in = SourceFromDescriptor(fds[0], "-", true);
    EXPECT_FALSE(in->KnownSize());
    EXPECT_EQ(ReadAll(*in, 4096), expected);
    writer.join();
}

TEST(ByteSource, MissingFileIsAnErrorNamingIt) {
    const std::string path = TempPath("missing");
    try {
        OpenByteSource(path, {});
        FAIL() << "opened a missing file";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(e.reason(), "No such file or directory");
    }
}

}  // namespace
