// Storage for the big arrays of a run: the loaded text, the handles of its
// lines and the sort's partition buffers. A sort reads lines from all over
// the text, so with ordinary 4 KiB pages nearly every such read also misses
// the TLB; arrays of kHugePageThreshold bytes or more are therefore aligned
// to 2 MiB and offered to the kernel for transparent huge pages. Contents
// are not initialised: the callers fill every element they read.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace brisk {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageThreshold = std::size_t{8} << 20;

// At least `bytes` bytes (one for 0); throws std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* p) noexcept;

template <class T>
struct LargeArrayDeleter {
    void operator()(T* p) const noexcept { FreeLarge(p); }
};

template <class T>
using LargeArray = std::unique_ptr<T[], LargeArrayDeleter<T>>;

// An array of `count` elements whose values are not yet set. The storage
// comes from malloc's family, where arrays of implicit-lifetime types begin
// to exist without any code.
template <class T>
LargeArray<T> MakeLargeArray(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T>);
    return LargeArray<T>(static_cast<T*>(AllocateLarge(count * sizeof(T))));
}

}  // namespace brisk
