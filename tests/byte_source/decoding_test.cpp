// Compressed inputs through OpenByteSource and its layers: each format from
// a file and from a FIFO, read in small uneven pieces, equals the plain
// bytes; concatenations; damaged and truncated streams; look-alike plain
// texts; zip and 7z archives; the read-ahead ring on its own.
#include "byte_source/decoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_source/byte_source.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using brisk::ReadError;
using brisk::input::ByteSource;
using brisk::input::Encoding;
using brisk::input::OpenByteSource;
namespace ts = brisk::test_support;

// Everything the source gives, read in pieces of `step` bytes.
std::string ReadAll(ByteSource& in, std::size_t step) {
    std::string all;
    std::string buffer(step, '\0');
    // A Read that gives fewer than `step` bytes is not the end; only a return of 0 stops the loop,
    // so a source that throws instead passes its error to the caller and the bytes gathered here
    // are lost.
    for (std::size_t n; (n = in.Read(buffer.data(), step)) != 0;) {
        all.append(buffer, 0, n);
    }
    return all;
}

// A list of `lines` lines, some repeated, of uneven lengths.
std::string List(int lines, int seed) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += "word" + std::to_string((i * 7919 + seed) % (lines / 2 + 1)) +
             std::string(static_cast<std::size_t>(i % 11), 'x') + "\n";
    }
    return s;
}

// The bytes `command` (a shell filter) makes of `plain`.
std::string Filter(const ts::TempDir& dir, const std::string& command, const std::string& plain) {
    // Each call overwrites the same filter.in, which is fine as long as calls do not overlap. The
    // redirection is appended after `command`, so in a pipeline it would feed the last program,
    // not the first; pass a single program.
    ts::WriteFile(dir / "filter.in", plain);
    const ts::ChildResult r = ts::RunChild(
        {"sh", "-c", command + " < '" + (dir / "filter.in").string() + "'"}, ts::ChildStdio{});
    // A tool that is not installed or rejects its options ends up here as an exception, which
    // fails the test with the tool's own message instead of letting it compare against empty
    // output.
    if (r.exitCode != 0) {
        throw std::runtime_error(command + " failed: " + r.err);
    }
    return r.out;
}

// A source of given bytes, a few at a time: the pieces a slow pipe gives.
class Trickle final : public ByteSource {
  public:
    explicit Trickle(std::string bytes) : ByteSource("trickle"), bytes_(std::move(bytes)) {}
    std::size_t Read(char* into, std::size_t size) override {
        // The third bound makes pieces of 1, 2, 4, 1, 2, 4 ... bytes: at_ = 0 gives 1, at_ = 1
        // gives 2, at_ = 3 gives 4, and at_ = 7 starts again with 1. Once the bytes are used up
        // the second bound is 0, which reports the end.
        const std::size_t n = std::min({size, bytes_.size() - at_, 1 + at_ % 7});
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Writes `bytes` into the FIFO at `path` in small uneven writes, on a
// thread joined when it goes out of scope (a reader that fails early
// closes the FIFO: the writer then stops on EPIPE).
class FifoFeeder {
  public:
    FifoFeeder(const std::string& path, std::string bytes)
        : thread_([path, bytes = std::move(bytes)] {
              // Without this, writing to a FIFO whose reader has gone would kill the whole test
              // process. The setting belongs to the process, not to this thread, and stays in
              // force afterwards.
              std::signal(SIGPIPE, SIG_IGN);
              // This blocks until a reader opens the FIFO, hence the separate thread. A test that
              // makes a feeder must go on to open the path, or the join in the destructor never
              // returns.
              FILE* f = std::fopen(path.c_str(), "wb");
              if (f == nullptr) {
                  return;
              }
              for (std::size_t at = 0; at < bytes.size();) {
                  const std::size_t n = std::min<std::size_t>(1 + at % 4001, bytes.size() - at);
                  // The flush sends each piece as a write of its own; stdio would otherwise gather
                  // them into even blocks. The sizes run 1, 2, 4 and so on up to 2048, then 95 (1
                  // + 4095 % 4001).
                  if (std::fwrite(bytes.data() + at, 1, n, f) != n || std::fflush(f) != 0) {
                      break;
                  }
                  at += n;
              }
              std::fclose(f);
          }) {}
    ~FifoFeeder() { thread_.join(); }

  private:
    std::thread thread_;
};

// `name` becomes the suffix of the test's name, so it must be unique and made of letters and
// digits. `encoding` is what detection must report, and two tools may share one, as zstd and pzstd
// do.
struct Format {
    const char* name;
    Encoding encoding;
    const char* command;  // compresses standard input to standard output
};

// xz in blocks of 64 KiB, so that its decoder runs several threads.
const Format kFormats[] = {
    {"gzip", Encoding::Gzip, "gzip -c"},
    {"bzip2", Encoding::Bzip2, "bzip2 -c"},
    {"xz", Encoding::Xz, "xz -c -T2 --block-size=65536"},
    {"zstd", Encoding::Zstd, "zstd -q -c"},
    {"pzstd", Encoding::Zstd, "pzstd -q -c -p 2"},  // a skippable frame, then frames
    {"lz4", Encoding::Lz4, "lz4 -q -c"},
};

class Compressed : public testing::TestWithParam<Format> {
  protected:
    ts::TempDir dir;
    // 40000 lines of at least 6 bytes make 240,000 bytes or more, so the xz command above splits
    // them into more than three blocks.
    const std::string plain = List(40000, 1);
};

TEST_P(Compressed, FromAFileReadInAnyPiecesEqualsThePlainBytes) {
    const std::string path = (dir / "list").string();
    ts::WriteFile(path, Filter(dir, GetParam().command, plain));
    EXPECT_EQ(brisk::input::EncodingOfFile(path), GetParam().encoding);
    // A source is read through once, so each step size opens a new one. The last, 3 MiB, exceeds
    // the whole text (at most 20 bytes a line, 800,000 in total), so a single Read may ask for
    // more than there is.
    for (const std::size_t step : {1UL, 13UL, 65536UL, 3UL << 20}) {
        auto in = OpenByteSource(path, {});
        EXPECT_EQ(in->Name(), path);
        EXPECT_FALSE(in->KnownSize());
        EXPECT_EQ(ReadAll(*in, step), plain) << "step " << step;
    }
}

TEST_P(Compressed, FromAFifoEqualsThePlainBytes) {
    const std::string path = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Declared before the source on purpose: locals are destroyed in reverse order, so if reading
    // fails the source goes first, the feeder's next write gets EPIPE, and the join can finish.
    const FifoFeeder writer(path, Filter(dir, GetParam().command, plain));
    auto in = OpenByteSource(path, {});
    EXPECT_EQ(ReadAll(*in, 4093), plain);
}

TEST_P(Compressed, InputGivenAFewBytesAtATimeIsDecodedWhole) {
    // Goes straight to the decoder with the encoding given, so detection plays no part. Input
    // pieces of at most 7 bytes split the format's headers across reads, and the decoder must
    // carry its state from one to the next.
    auto in = brisk::input::DecodingSource(
        GetParam().encoding, std::make_unique<Trickle>(Filter(dir, GetParam().command, plain)), 2);
    EXPECT_EQ(ReadAll(*in, 5), plain);
}

TEST_P(Compressed, ConcatenatedStreamsAreOneInput) {
    const std::string second = List(3000, 2);
    const std::string path = (dir / "list").string();
    // The end of the first stream must not be taken for the end of input, or the 3000 lines of the
    // second would be dropped without an error.
    ts::WriteFile(path,
                  Filter(dir, GetParam().command, plain) + Filter(dir, GetParam().command, second));
    auto in = OpenByteSource(path, {});
    EXPECT_EQ(ReadAll(*in, 1 << 16), plain + second);
}

TEST_P(Compressed, DamagedOrTruncatedStreamIsAnErrorNamingTheInput) {
    const std::string packed = Filter(dir, GetParam().command, plain);
    std::string flipped = packed;
    // XOR with a nonzero value is certain to change the byte, whatever it was.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a byte changed", flipped},
        {"cut in half", packed.substr(0, packed.size() / 2)},
        {"last byte missing", packed.substr(0, packed.size() - 1)},
        {"trailing garbage", packed + "garbage\n"},
    };
    const std::string path = (dir / "list").string();
    for (const Case& c : cases) {
        ts::WriteFile(path, c.bytes);
        try {
            // Opening and reading share the try block, since damage may show at either point.
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            auto in = OpenByteSource(path, {});
            ReadAll(*in, 1 << 16);
            ADD_FAILURE() << c.what << ": read as complete";
        } catch (const ReadError& e) {
            EXPECT_EQ(e.path(), path) << c.what;
            EXPECT_NE(e.reason().find(brisk::input::EncodingName(GetParam().encoding)),
                      std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST_P(Compressed, RawReadsTheBytesAsTheyAre) {
    const std::string packed = Filter(dir, GetParam().command, plain);
    const std::string path = (dir / "list").string();
    ts::WriteFile(path, packed);
    brisk::input::SourceOptions raw;
    raw.raw = true;
    auto in = OpenByteSource(path, raw);
    // With no decoding in between, the size of the file is the number of bytes the source will
    // give, so it can be known here although the decoded tests expect none.
    EXPECT_EQ(in->KnownSize(), packed.size());
    EXPECT_EQ(ReadAll(*in, 4096), packed);
}

INSTANTIATE_TEST_SUITE_P(Formats, Compressed, testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts that are short or start like a signature but are not one are read
// as they are.
TEST(PlainInput, LookAlikesAndShortTextsAreReadAsTheyAre) {
    // Explicit lengths keep the byte strings exact. One literal is split after \xfd because the 7
    // that follows is a hex digit and would be taken into the escape. The last text is 564 bytes
    // long, enough for a full 512-byte tar header, so it is not its length that rules it out.
    const std::string texts[] = {
        "",
        "B",
        "BZh",
        "BZh9 is a line\nand another\n",
        "BZh91AY",
        std::string("\x1f\x8b", 2),
        "PK\n",
        "7z archive notes\n",
        std::string("\xfd"
                    "7zX",
                    4),
        std::string("\x28\xb5\x2f", 3),
        // "ustar" where a tar header has it, but no header's checksum
        std::string(257, 'a') + "ustar\n" + std::string(300, 'b') + "\n",
    };
    const ts::TempDir dir;
    const std::string path = (dir / "list").string();
    for (const std::string& text : texts) {
        ts::WriteFile(path, text);
        EXPECT_EQ(brisk::input::EncodingOfFile(path), Encoding::None) << text;
        auto in = OpenByteSource(path, {});
        // Looking at the first bytes for a signature must not use them up: the size and the
        // content both still count from the start, for the empty text too.
        EXPECT_EQ(in->KnownSize(), text.size());
        EXPECT_EQ(ReadAll(*in, 3), text);
    }
}

TEST(PlainInput, AFullSignatureBeforeOtherBytesIsADamagedStream) {
    const ts::TempDir dir;
    const std::string path = (dir / "list").string();
    ts::WriteFile(path, std::string("\x1f\x8b\x08", 3) + "not deflate at all\n");
    // Stands outside EXPECT_THROW, so opening has to succeed and the error has to come from
    // reading. Two of these signature bytes alone are plain text in the test above; the third
    // makes the difference.
    auto in = OpenByteSource(path, {});
    EXPECT_THROW(ReadAll(*in, 100), ReadError);
}

class Archives : public testing::Test {
  protected:
    ts::TempDir dir;
    const std::string plain = List(20000, 3);
    // Runs `command` inside the temporary folder, so it uses bare file names, and it must leave
    // its result under the name "archive". That name has no extension, so the format can be told
    // only from the content.
    std::string Make(const std::string& command) {
        ts::WriteFile(dir / "list.txt", plain);
        ts::ChildStdio io;
        io.cwd = dir.path();
        const ts::ChildResult r = ts::RunChild({"sh", "-c", command}, io);
        if (r.exitCode != 0) {
            throw std::runtime_error(command + " failed: " + r.err);
        }
        return (dir / "archive").string();
    }
};

TEST_F(Archives, ZipOfOneFileFromAFileAndFromAFifo) {
    // zip - - writes a streamed entry (sizes after its data), as a pipe gets it.
    for (const std::string command : {"zip -q archive.zip list.txt && mv archive.zip archive",
                                      "zip -q - - < list.txt > archive"}) {
        const std::string path = Make("rm -f archive; " + command);
        EXPECT_EQ(brisk::input::EncodingOfFile(path), Encoding::Zip);
        auto in = OpenByteSource(path, {});
        EXPECT_EQ(ReadAll(*in, 777), plain) << command;

        // The FIFO of the previous round is still there, and mkfifo fails on an existing path. In
        // the first round the unlink finds nothing, and its result is ignored.
        const std::string fifo = (dir / "fifo").string();
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const FifoFeeder writer(fifo, ts::ReadFile(path));
        auto piped = OpenByteSource(fifo, {});
        EXPECT_EQ(ReadAll(*piped, 777), plain) << command << " from a FIFO";
    }
}

TEST_F(Archives, TarOfOneFilePlainOrCompressedFromAFileAndFromAFifo) {
    // For the compressed commands two layers have to come off: the result must be the bytes of
    // list.txt, not the tar around them.
    for (const std::string command :
         {"tar cf archive list.txt", "tar czf archive list.txt", "tar cJf archive list.txt",
          "tar cf - list.txt | zstd -q > archive", "tar cf - list.txt | bzip2 > archive"}) {
        const std::string path = Make("rm -f archive; " + command);
        auto in = OpenByteSource(path, {});
        EXPECT_EQ(ReadAll(*in, 777), plain) << command;

        const std::string fifo = (dir / "fifo").string();
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const FifoFeeder writer(fifo, ts::ReadFile(path));
        auto piped = OpenByteSource(fifo, {});
        EXPECT_EQ(ReadAll(*piped, 4096), plain) << command << " from a FIFO";
    }
    EXPECT_EQ(brisk::input::EncodingOfFile(Make("rm -f archive; tar cf archive list.txt")),
              Encoding::Tar);
}

TEST_F(Archives, SevenZipFromAFileButNotFromAPipe) {
    const std::string path = Make("7z a -bd -bso0 archive.7z list.txt && mv archive.7z archive");
    EXPECT_EQ(brisk::input::EncodingOfFile(path), Encoding::SevenZip);
    auto in = OpenByteSource(path, {});
    EXPECT_EQ(ReadAll(*in, 777), plain);

    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A 7z archive keeps the directory of its contents at the end, which a reader has to seek to
    // and a pipe cannot offer. The source lives inside the try block, so it is gone before this
    // feeder is joined.
    const FifoFeeder writer(fifo, ts::ReadFile(path));
    try {
        auto piped = OpenByteSource(fifo, {});
        ReadAll(*piped, 777);
        ADD_FAILURE() << "a 7z archive read from a pipe";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), fifo);
        EXPECT_NE(e.reason().find("7z"), std::string::npos) << e.what();
    }
}

TEST_F(Archives, ArchiveOfTwoFilesIsAnError) {
    ts::WriteFile(dir / "other.txt", "other\n");
    for (const std::string command : {"zip -q a.zip list.txt other.txt && mv a.zip archive",
                                      "7z a -bd -bso0 a.7z list.txt other.txt && mv a.7z archive",
                                      "tar czf archive list.txt other.txt"}) {
        const std::string path = Make("rm -f archive; " + command);
        try {
            auto in = OpenByteSource(path, {});
            // The second file may come to light only after the first has been read, as in a tar,
            // so the input is read to its end before the test decides.
            ReadAll(*in, 1 << 16);
            ADD_FAILURE() << command << ": read as one list";
        } catch (const ReadError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(e.reason().find("more than one file"), std::string::npos) << e.what();
        }
    }
}

// The ring on its own, with buffers smaller than the reads and larger.
TEST(ReadAhead, GivesEveryByteInOrderWhateverTheSizes) {
    const std::string bytes = List(500, 4);
    for (const std::size_t buffer : {1UL, 7UL, 4096UL}) {
        for (const std::size_t step : {1UL, 5UL, 100000UL}) {
            // The list has at most 9000 bytes (500 lines of up to 18), so a read of 100000 cannot
            // be filled and has to return what there is.
            auto in = brisk::input::ReadAhead(std::make_unique<Trickle>(bytes), buffer, 2);
            EXPECT_EQ(ReadAll(*in, step), bytes) << buffer << " " << step;
        }
    }
}

// A source that fails after some bytes.
class Failing final : public ByteSource {
  public:
    explicit Failing(std::size_t bytes) : ByteSource("failing"), left_(bytes) {}
    std::size_t Read(char* into, std::size_t size) override {
        // Throws where other sources return 0, so this one never reports a normal end. With 10000
        // bytes and reads of 1000, ten calls succeed and the eleventh throws.
        if (left_ == 0) {
            throw ReadError(Name(), "broken");
        }
        const std::size_t n = std::min(size, left_);
        std::memset(into, 'a', n);
        left_ -= n;
        return n;
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    std::size_t left_;
};

TEST(ReadAhead, AnErrorComesAfterTheBytesBeforeIt) {
    auto in = brisk::input::ReadAhead(std::make_unique<Failing>(10000), 1000, 3);
    // Kept outside the try block, and filled here instead of through ReadAll, so that the bytes
    // received before the exception can still be checked. An error that overtook buffers already
    // filled would leave it short of 10000.
    std::string got;
    char buffer[333];
    try {
        for (std::size_t n; (n = in->Read(buffer, sizeof buffer)) != 0;) {
            got.append(buffer, n);
        }
        ADD_FAILURE() << "the failure was not reported";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), "failing");
    }
    EXPECT_EQ(got, std::string(10000, 'a'));
}

TEST(ReadAhead, DestroyedEarlyWhileItsProducerWaits) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    {
        // The block ends while fds[1] is still open, so the destructor must not wait for the
        // producer's read to return: the close that ends that read comes only afterwards, and the
        // test would hang.
        auto in =
            brisk::input::ReadAhead(brisk::input::SourceFromDescriptor(fds[0], "pipe", true), 2, 2);
        char c[2];
        ASSERT_EQ(in->Read(c, 2), 2U);
        // The producer now waits in a read of the pipe, which has no more.
    }
    ::close(fds[1]);  // its read returns, and it ends on its own
    // Many sources at once, each destroyed at once: the producers stop.
    for (int i = 0; i < 50; ++i) {
        // Nothing reads these sources. Each list has at least 600 bytes against buffers of 16, and
        // destruction may catch the producer at different points of its work.
        auto in = brisk::input::ReadAhead(std::make_unique<Trickle>(List(100, i)), 16, 2);
    }
}

}  // namespace
