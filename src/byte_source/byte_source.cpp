#include "byte_source/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "byte_source/decoding.h"

namespace brisk::input {
namespace {

// The room a pipe is given, where the kernel lets us: a producer such as
// zcat writes 32 KiB at a time and fills the default 64 KiB in half a
// millisecond, after which it sleeps until the reader's thread is next on a
// processor; 1 MiB (the default /proc/sys/fs/pipe-max-size) lets it write on
// for several milliseconds while that thread waits for its turn.
constexpr int kPipeBytes = 1 << 20;

// Grows the pipe `fd` towards kPipeBytes: an unprivileged process may not
// pass pipe-max-size, nor its share of pipe pages, so smaller sizes are
// tried in turn. A pipe is never shrunk, and a refusal leaves it as it was:
// the size only paces the writer, it never changes what is read.
void EnlargePipe(int fd) {
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    for (int size = kPipeBytes; now > 0 && size > now; size /= 2) {
        if (::fcntl(fd, F_SETPIPE_SZ, size) >= size) {
            return;
        }
    }
}

// Reads a descriptor with read(2). A regular file is read only up to the
// size fstat gave at the start; a read that ends before it means the file
// shrank, which is reported instead of being taken for its end. A pipe or
// FIFO is enlarged (EnlargePipe).
class DescriptorSource final : public ByteSource {
  public:
    DescriptorSource(int fd, std::string name, bool owned)
        : ByteSource(std::move(name)), fd_(fd), owned_(owned) {
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            remaining_ = static_cast<std::uint64_t>(info.st_size);
            size_ = remaining_;
            ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        } else if (S_ISFIFO(info.st_mode)) {
            EnlargePipe(fd_);
        }
    }
    ~DescriptorSource() override {
        if (owned_) {
            ::close(fd_);
        }
    }

    std::size_t Read(char* into, std::size_t size) override {
        if (size_ && remaining_ < size) {
            size = static_cast<std::size_t>(remaining_);
        }
        if (size == 0) {
            return 0;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, into, size);
            if (got > 0) {
                if (size_) {
                    remaining_ -= static_cast<std::uint64_t>(got);
                }
                return static_cast<std::size_t>(got);
            }
            if (got == 0) {
                if (size_ && remaining_ != 0) {
                    throw ReadError(Name(), "file shrank while being read");
                }
                return 0;
            }
            if (errno != EINTR) {
                throw ReadError(Name(), std::strerror(errno));
            }
        }
    }

    std::optional<std::uint64_t> KnownSize() const noexcept override { return size_; }

  private:
    int fd_;
    bool owned_;
    std::optional<std::uint64_t> size_;  // regular files only
    std::uint64_t remaining_ = 0;
};

// The head already read, then the rest.
class Prefixed final : public ByteSource {
  public:
    Prefixed(std::string head, std::unique_ptr<ByteSource> rest)
        : ByteSource(rest->Name()), head_(std::move(head)), rest_(std::move(rest)) {}

    std::size_t Read(char* into, std::size_t size) override {
        if (at_ < head_.size() && size > 0) {
            // The head, and what the rest gives after it in the same read.
            const std::size_t n = std::min(size, head_.size() - at_);
            std::memcpy(into, head_.data() + at_, n);
            at_ += n;
            return n == size ? n : n + rest_->Read(into + n, size - n);
        }
        return rest_->Read(into, size);
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return rest_->KnownSize(); }

  private:
    std::string head_;
    std::size_t at_ = 0;
    std::unique_ptr<ByteSource> rest_;
};

// A source whose first read failed: each Read reports that failure.
class Failed final : public ByteSource {
  public:
    Failed(std::string name, std::exception_ptr failure)
        : ByteSource(std::move(name)), failure_(std::move(failure)) {}
    std::size_t Read(char*, std::size_t) override { std::rethrow_exception(failure_); }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    std::exception_ptr failure_;
};

struct Signature {
    Encoding encoding;
    std::string_view bytes;
};

// The magic numbers each format's documentation gives. bzip2's "BZh" is
// ASCII, so its block size digit and the magic of its first block (or of its
// end, for an empty stream) are required as well.
constexpr std::array kSignatures{
    Signature{Encoding::Gzip, std::string_view("\x1f\x8b\x08", 3)},
    Signature{Encoding::Xz, std::string_view("\xfd"
                                             "7zXZ\0",
                                             6)},
    Signature{Encoding::Zstd, std::string_view("\x28\xb5\x2f\xfd", 4)},
    Signature{Encoding::Lz4, std::string_view("\x04\x22\x4d\x18", 4)},
    Signature{Encoding::Zip, std::string_view("PK\x03\x04", 4)},
    Signature{Encoding::Zip, std::string_view("PK\x05\x06", 4)},  // an empty archive
    Signature{Encoding::SevenZip, std::string_view("7z\xbc\xaf\x27\x1c", 6)},
};

bool IsBzip2(std::string_view head) noexcept {
    constexpr std::string_view kBlock("\x31\x41\x59\x26\x53\x59", 6);
    constexpr std::string_view kEnd("\x17\x72\x45\x38\x50\x90", 6);
    return head.size() >= 10 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9' &&
           (head.substr(4, 6) == kBlock || head.substr(4, 6) == kEnd);
}

// A POSIX or GNU tar header: "ustar" at 257 and the header's checksum (the
// sum of its bytes, the checksum field counted as spaces) in octal at 148.
bool IsTar(std::string_view head) noexcept {
    constexpr std::size_t kHeader = 512;
    constexpr std::size_t kSumAt = 148;
    constexpr std::size_t kSumBytes = 8;
    if (head.size() < kHeader || head.substr(257, 5) != "ustar") {
        return false;
    }
    unsigned long stored = 0;
    std::size_t i = kSumAt;
    while (i < kSumAt + kSumBytes && head[i] == ' ') {
        ++i;
    }
    const std::size_t digits = i;
    for (; i < kSumAt + kSumBytes && head[i] >= '0' && head[i] <= '7'; ++i) {
        stored = stored * 8 + static_cast<unsigned long>(head[i] - '0');
    }
    if (i == digits) {
        return false;
    }
    unsigned long sum = 0;  // as unsigned bytes, as POSIX says
    long signedSum = 0;     // as signed ones, as some old tars wrote it
    for (std::size_t k = 0; k < kHeader; ++k) {
        const char c = k >= kSumAt && k < kSumAt + kSumBytes ? ' ' : head[k];
        sum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<long>(stored) == signedSum;
}

// Reads up to `size` bytes, fewer only at the end of the input.
std::string ReadHead(ByteSource& in, std::size_t size) {
    std::string head(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = in.Read(head.data() + got, size - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    head.resize(got);
    return head;
}

int OpenForReading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw ReadError(path, std::strerror(errno));
    }
    return fd;
}

}  // namespace

std::unique_ptr<ByteSource> SourceFromDescriptor(int fd, std::string name, bool owned) {
    return std::make_unique<DescriptorSource>(fd, std::move(name), owned);
}

// A zstd skippable frame (magic 0x184D2A50 to 0x184D2A5F, little-endian):
// pzstd starts its files with one, before its frames.
bool IsZstdSkippable(std::string_view head) noexcept {
    return head.size() >= 8 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
           head.substr(1, 3) == std::string_view("\x2a\x4d\x18", 3);
}

Encoding DetectEncoding(std::string_view head) noexcept {
    if (IsBzip2(head)) {
        return Encoding::Bzip2;
    }
    if (IsZstdSkippable(head)) {
        return Encoding::Zstd;
    }
    for (const Signature& s : kSignatures) {
        if (head.starts_with(s.bytes)) {
            return s.encoding;
        }
    }
    return IsTar(head) ? Encoding::Tar : Encoding::None;
}

const char* EncodingName(Encoding encoding) noexcept {
    switch (encoding) {
        case Encoding::None:
            return "plain";
        case Encoding::Gzip:
            return "gzip";
        case Encoding::Bzip2:
            return "bzip2";
        case Encoding::Xz:
            return "xz";
        case Encoding::Zstd:
            return "zstd";
        case Encoding::Lz4:
            return "lz4";
        case Encoding::Zip:
            return "zip";
        case Encoding::SevenZip:
            return "7z";
        case Encoding::Tar:
            return "tar";
    }
    return "plain";
}

Encoding EncodingOfFile(const std::string& path) {
    if (path == "-") {
        return Encoding::None;
    }
    // Only a regular file is opened: opening a FIFO would take the data of a
    // writer that waits for it, and the close would break its pipe.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Encoding::None;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Encoding::None;
    }
    char head[kEncodingHeadBytes];
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            got = ::pread(fd, head, sizeof head, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    return got > 0 ? DetectEncoding(std::string_view(head, static_cast<std::size_t>(got)))
                   : Encoding::None;
}

std::unique_ptr<ByteSource> OpenByteSource(const std::string& path, const SourceOptions& options) {
    std::unique_ptr<ByteSource> in = path == "-"
                                         ? SourceFromDescriptor(STDIN_FILENO, path, false)
                                         : SourceFromDescriptor(OpenForReading(path), path, true);
    if (options.raw) {
        return in;
    }
    const bool regularFile = path != "-" && in->KnownSize().has_value();
    std::string head;
    try {
        head = ReadHead(*in, kEncodingHeadBytes);
    } catch (const ReadError&) {
        // Opening succeeded: the failure of its first read (a folder's
        // EISDIR) is the first Read's, as for any other input.
        return std::make_unique<Failed>(path, std::current_exception());
    }
    const Encoding encoding = DetectEncoding(head);
    in = PrefixedSource(std::move(head), std::move(in));
    switch (encoding) {
        case Encoding::None:
            return in;
        case Encoding::Zip:
        case Encoding::SevenZip:
        case Encoding::Tar:
            return ReadAhead(ArchiveSource(encoding, std::move(in), regularFile ? path : ""));
        default:
            break;
    }
    std::unique_ptr<ByteSource> decoded =
        ReadAhead(DecodingSource(encoding, std::move(in), options.threads));
    // A compressed tar archive (.tar.gz, .tar.xz, ...): its one file, the
    // archive read on the caller's thread as the decoder works on its own.
    try {
        head = ReadHead(*decoded, kEncodingHeadBytes);
    } catch (const ReadError&) {
        return std::make_unique<Failed>(path, std::current_exception());
    }
    const bool tar = IsTar(head);
    decoded = PrefixedSource(std::move(head), std::move(decoded));
    return tar ? ArchiveSource(Encoding::Tar, std::move(decoded), "") : std::move(decoded);
}

std::unique_ptr<ByteSource> PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest) {
    return std::make_unique<Prefixed>(std::move(head), std::move(rest));
}

}  // namespace brisk::input
