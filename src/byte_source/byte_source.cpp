#include "byte_source/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brisk::input {
namespace {

// Reads a descriptor with read(2). A regular file is read only up to the
// size fstat gave at the start; a read that ends before it means the file
// shrank, which is reported instead of being taken for its end.
class DescriptorSource final : public ByteSource {
  public:
    DescriptorSource(int fd, std::string name, bool owned)
        : ByteSource(std::move(name)), fd_(fd), owned_(owned) {
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            remaining_ = static_cast<std::uint64_t>(info.st_size);
            size_ = remaining_;
            ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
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

}  // namespace

std::unique_ptr<ByteSource> SourceFromDescriptor(int fd, std::string name, bool owned) {
    return std::make_unique<DescriptorSource>(fd, std::move(name), owned);
}

std::unique_ptr<ByteSource> OpenByteSource(const std::string& path, const SourceOptions&) {
    if (path == "-") {
        return SourceFromDescriptor(STDIN_FILENO, path, false);
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw ReadError(path, std::strerror(errno));
    }
    return SourceFromDescriptor(fd, path, true);
}

}  // namespace brisk::input
