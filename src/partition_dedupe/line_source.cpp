#include "partition_dedupe/line_source.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "word_input/mod_general.h"

namespace brisk::partition {

void LineSource::Carry(const char* from, std::size_t size) {
    // Room for the unfinished line and a whole read block after it.
    const std::size_t wanted = size + kReadBlock;
    if (buffer_.size() < wanted) {
        std::size_t capacity = std::max(buffer_.size(), kReadBlock * 2);
        while (capacity < wanted) {
            capacity *= 2;
        }
        MappedBytes grown(capacity);
        if (size > 0) {
            std::memcpy(grown.data(), from, size);
        }
        buffer_ = std::move(grown);
    } else if (size > 0 && from != buffer_.data()) {
        std::memmove(buffer_.data(), from, size);
    }
    used_ = size;
}

std::size_t LineSource::ReadMore(Input& input) {
    if (buffer_.size() < used_ + kReadBlock) {
        Carry(buffer_.data(), used_);
    }
    while (true) {
        const ssize_t n = ::read(input.fd, buffer_.data() + used_, kReadBlock);
        if (n >= 0) {
            used_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw ReadError(input.name, std::system_category().message(errno));
        }
    }
}

}  // namespace brisk::partition
