#include "word_input/large_array.h"

#include <sys/mman.h>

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

void FreeLarge(void* p) noexcept {
    std::free(p);
}

}  // namespace brisk
