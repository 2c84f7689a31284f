// FileExists, ReadTextFile and ReadTextStream on real files, folders, FIFOs
// and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/unprivileged.h"
#include "word_input/mod_general.h"

namespace brisk {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own, so names such as folder or plain.txt may recur
// between tests without clashing.
class ReadTextFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/brisk-read-XXXXXX";
        // mkdtemp fills in the X characters in place, hence the writable array, and creates the
        // folder with mode 0700. It is widened to 0755 afterwards because UnreadableFile must
        // reach its file as another user and fail on the file, not on the folder.
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        ::chmod(name, 0755);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string path = Path(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
};

using testing_support::AsUnprivilegedUser;

TEST_F(ReadTextFileTest, FileExistsTable) {
    Write("plain.txt", "x");
    Write("jos\xc3\xa9.txt", "x");
    fs::create_directory(Path("folder"));
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    fs::create_symlink(Path("plain.txt"), Path("link"));
    // Links are judged by what they lead to: link exists, dangling does not. A path that goes on
    // below a plain file gives false, not an error.
    const struct {
        std::string path;
        bool exists;
    } table[] = {
        {Path("plain.txt"), true},
        {Path("jos\xc3\xa9.txt"), true},  // UTF-8 name, never squeezed through the code page
        {Path("jos\xe9.txt"), false},     // the same name in the content code page is another name
        {Path("folder"), true},
        {Path("folder") + "/", true},
        {Path("link"), true},
        {Path("dangling"), false},
        {Path("missing.txt"), false},
        {Path("plain.txt") + "/inside", false},
        {"", false},
        {"/", true},
    };
    for (const auto& row : table) {
        EXPECT_EQ(FileExists(row.path), row.exists) << row.path;
    }
}

TEST_F(ReadTextFileTest, ContentsComeBackByteForByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // The explicit lengths keep the NUL bytes; a string built from the bare literal would end at
    // the first one.
    const struct {
        const char* name;
        std::string bytes;
    } table[] = {
        {"empty", ""},
        {"nul_bytes", std::string("a\0b\0\0c", 6)},
        {"only_nul", std::string(3, '\0')},
        {"bom_stays", "\xEF\xBB\xBFword\r\n"},
        {"crlf", "a\r\nb\r\n"},
        {"lf", "a\nb\n"},
        {"all_bytes", all + all},
        {"no_line_end", "just one line"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::string path = Write(row.name, row.bytes);
        const auto text = ReadTextFile(path);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->size(), row.bytes.size());
        EXPECT_EQ(text->view(), row.bytes);

        Text into(std::string_view("previous"));
        ReadTextFile(path, into);
        EXPECT_EQ(into.view(), row.bytes);
    }
}

TEST_F(ReadTextFileTest, LargerThanOneReadChunk) {
    // 3145745 bytes, an odd size, so the last read of any power-of-two chunk is a short one. The
    // marks 4099 bytes apart make a lost, repeated or swapped chunk visible, which a run of q
    // alone would hide.
    std::string bytes(3 * 1024 * 1024 + 17, 'q');
    for (std::size_t i = 0; i < bytes.size(); i += 4099) {
        bytes[i] = static_cast<char>(i % 251);
    }
    const auto text = ReadTextFile(Write("big", bytes));
    EXPECT_EQ(text->view(), bytes);
}

TEST_F(ReadTextFileTest, NonAsciiPath) {
    const std::string path = Write("jos\xc3\xa9 \xe2\x82\xac.txt", "caf\xe9\r\n");
    ASSERT_TRUE(FileExists(path));
    EXPECT_EQ(ReadTextFile(path)->view(), "caf\xe9\r\n");
}

TEST_F(ReadTextFileTest, FailuresNameThePathAndTheReason) {
    fs::create_directory(Path("folder"));
    const struct {
        std::string path;
        int error;
    } table[] = {
        {Path("folder"), EISDIR},
        {Path("missing.txt"), ENOENT},
        {Path("missing/inside.txt"), ENOENT},
        {"", ENOENT},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        Text text(std::string_view("kept"));
        try {
            ReadTextFile(row.path, text);
            ADD_FAILURE() << "no ReadError";
        } catch (const ReadError& e) {
            // The path comes back exactly as passed in, even when empty, and the reason is the
            // system's text for the error number.
            EXPECT_EQ(e.path(), row.path);
            EXPECT_EQ(e.reason(), std::strerror(row.error));
            EXPECT_NE(std::string(e.what()).find(row.path + ": "), std::string::npos);
        }
        EXPECT_EQ(text.view(), "kept");  // a failed read leaves the text alone
    }
}

TEST_F(ReadTextFileTest, UnreadableFile) {
    const std::string path = Write("secret.txt", "x");
    // Mode 0600 shuts out other users when root owns the file. Without root the caller is the
    // owner itself, so only mode 0000 denies the read.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    }
    // 0 means refused with the right reason, 1 that the read succeeded, 2 that the reason was
    // another.
    const int code = AsUnprivilegedUser([&] {
        try {
            ReadTextFile(path);
            return 1;
        } catch (const ReadError& e) {
            return e.reason() == std::strerror(EACCES) ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ReadTextFileTest, FifoIsReadToItsEnd) {
    const std::string path = Path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string bytes;
    for (int i = 0; i < 50000; ++i) {
        bytes += "line " + std::to_string(i) + "\r\n";
    }
    // Opening a FIFO blocks until the other end is opened too, so writing and reading need two
    // threads. Joining before the comparison ends the shared use of bytes.
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << bytes; });
    const auto text = ReadTextFile(path);
    writer.join();
    EXPECT_EQ(text->view(), bytes);
}

TEST_F(ReadTextFileTest, PseudoFileOfSizeZeroIsReadToItsEnd) {
    const auto text = ReadTextFile("/proc/self/status");
    EXPECT_NE(text->view().find("Pid:"), std::string_view::npos);
}

TEST_F(ReadTextFileTest, StreamFromAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 256);
    }
    // The text may exceed what the pipe holds, so it is written while the main thread reads. write
    // may take only part, hence the loop; closing the end afterwards is what lets the reader see
    // the end of the stream.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(ends[1], bytes.data() + done, bytes.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        ::close(ends[1]);
    });
    const auto text = ReadTextStream(ends[0], "standard input");
    writer.join();
    EXPECT_EQ(text->view(), bytes);
    EXPECT_NE(::fcntl(ends[0], F_GETFD), -1);  // still open: the caller owns it
    ::close(ends[0]);
}

TEST_F(ReadTextFileTest, StreamErrorNamesTheStream) {
    // A folder can be opened for reading, but reading from it fails with EISDIR, so the error
    // arises in the read itself.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    try {
        ReadTextStream(fd, "standard input");
        ADD_FAILURE() << "no ReadError";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), "standard input");
        EXPECT_EQ(e.reason(), std::strerror(EISDIR));
    }
    ::close(fd);
}

}  // namespace
}  // namespace brisk
