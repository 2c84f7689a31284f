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
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
        const std::uintptr_t end = (start + bytes) & ~(kHugePageSize - 1);
        if (end > first) {
            (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
        }
    }
    return p;
}

void FreeLarge(void* p) noexcept {
    std::free(p);
}

}  // namespace brisk
