#include "word_input/large_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace brisk {

void* AllocateLarge(std::size_t bytes) {
    if (bytes >= kHugePageThreshold) {
        const std::size_t rounded = (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
        if (rounded < bytes) {
            throw std::bad_alloc();
        }
        void* p = std::aligned_alloc(kHugePageSize, rounded);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        // Only a hint: where the kernel has no huge pages to give, the
        // array simply stays in small pages.
        (void)madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateLargeZeroed(std::size_t bytes) {
    // calloc hands out pages fresh from the system without writing them.
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (bytes >= kHugePageThreshold) {
        // From the first whole huge page to the end of the last one.
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t skip = (kHugePageSize - start % kHugePageSize) % kHugePageSize;
        if (bytes > skip) {
            const std::size_t whole = (bytes - skip) & ~(kHugePageSize - 1);
            if (whole != 0) {
                (void)madvise(static_cast<char*>(p) + skip, whole, MADV_HUGEPAGE);
            }
        }
    }
    return p;
}

void FreeLarge(void* p) noexcept {
    std::free(p);
}

}  // namespace brisk
