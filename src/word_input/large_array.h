// Storage for the big arrays of a run: the loaded text, the handles of its
// lines and the sort's partition buffers. A sort reads lines from all over
// the text, so with ordinary 4 KiB pages nearly every such read also misses
// the TLB; arrays of kHugePageThreshold bytes or more are therefore aligned
// to 2 MiB and offered to the kernel for transparent huge pages. Contents
// are not initialised: the callers fill every element they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace brisk {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageThreshold = std::size_t{8} << 20;

// At least `bytes` bytes (one for 0); throws std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
// The same, every byte 0. A large array comes zeroed from the system and is
// not written here, so that each page is zeroed where it is first touched,
// by whichever thread touches it, and only once; arrays of
// kHugePageThreshold bytes or more are offered for huge pages from their
// first whole huge page on.
void* AllocateLargeZeroed(std::size_t bytes);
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

// An array of `count` elements, every one 0 (all bytes 0).
template <class T>
LargeArray<T> MakeLargeArrayZeroed(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T>);
    if (count > SIZE_MAX / sizeof(T)) {
        throw std::bad_alloc();
    }
    return LargeArray<T>(static_cast<T*>(AllocateLargeZeroed(count * sizeof(T))));
}

}  // namespace brisk
