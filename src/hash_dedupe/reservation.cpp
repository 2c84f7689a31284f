/*
 * Owns one anonymous private mapping that moves hand over and the destructor unmaps; a null data_
 * with size_ 0 means there is none.
 */
#include "hash_dedupe/reservation.h"

#include <sys/mman.h>

#include <utility>

namespace brisk::hash_dedupe {

Reservation::Reservation(std::size_t bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; the object then stays empty, so test empty()
    // before use.
    if (p != MAP_FAILED) {
        data_ = static_cast<char*>(p);
        size_ = bytes;
    }
}

Reservation::Reservation(Reservation&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    // A self-move would otherwise unmap the memory and keep its address.
    if (this != &other) {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Reservation::~Reservation() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
}

void Reservation::Release(std::size_t from, std::size_t bytes) noexcept {
    if (data_ == nullptr || from >= size_) {
        return;
    }
    // Subtracting cannot wrap, whereas from + bytes could.
    if (bytes > size_ - from) {
        bytes = size_ - from;
    }
    // Rounds inwards to spare bytes outside the range: from 100, bytes 10000 gives 4096 to 8192,
    // one page.
    const std::size_t begin = (from + kPageSize - 1) / kPageSize * kPageSize;
    const std::size_t end = (from + bytes) / kPageSize * kPageSize;
    if (end > begin) {
        ::madvise(data_ + begin, end - begin, MADV_DONTNEED);
    }
}

}  // namespace brisk::hash_dedupe
