// Address space reserved up front and filled with pages only where written,
// so that a structure that grows in place never moves or copies.
#pragma once

#include <cstddef>

namespace brisk::hash_dedupe {

class Reservation {
  public:
    Reservation() = default;
    // Reserves `bytes` of zero-filled memory; empty when the system refuses.
    explicit Reservation(std::size_t bytes) noexcept;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return data_ == nullptr; }

    // Gives the pages that lie wholly inside [from, from + bytes) back to the
    // system; they read as zeros afterwards.
    void Release(std::size_t from, std::size_t bytes) noexcept;

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

inline constexpr std::size_t kPageSize = 4096;

}  // namespace brisk::hash_dedupe
