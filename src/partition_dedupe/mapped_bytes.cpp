/*
 * Maps zeroed private pages and unmaps them, null and 0 meaning no mapping.
 */
#include "partition_dedupe/mapped_bytes.h"

#include <sys/mman.h>

#include <new>

namespace brisk::partition {

MappedBytes::MappedBytes(std::size_t size) {
    // mmap fails for a length of 0.
    if (size == 0) {
        return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(p);
    size_ = size;
}

void MappedBytes::Reset() noexcept {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        // Makes a second Reset, as from the destructor, do nothing.
        data_ = nullptr;
        size_ = 0;
    }
}

}  // namespace brisk::partition
