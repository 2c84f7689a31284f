// Anonymous memory mapped for one structure of a partitioned run and given
// back to the system as soon as it is freed. Pages become resident only when
// first touched, so a mapping sized for the worst case costs only what is
// used; and unlike the heap, nothing freed stays resident, which is what lets
// the run keep its memory limit from one partition to the next.
#pragma once

#include <cstddef>
#include <utility>

namespace brisk::partition {

class MappedBytes {
  public:
    MappedBytes() = default;
    // `size` bytes of zeros (none for 0). Throws std::bad_alloc.
    explicit MappedBytes(std::size_t size);
    MappedBytes(MappedBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedBytes& operator=(MappedBytes&& other) noexcept {
        if (this != &other) {
            Reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes() { Reset(); }

    void Reset() noexcept;
    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    template <class T>
    T* as() const noexcept {
        return reinterpret_cast<T*>(data_);
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A buffer of `size` bytes, either mapped for itself or borrowed from a
// mapping that the caller keeps from one use to the next (grown first when
// too small): a worker that reuses its buffers faults their pages in once.
class ScratchBuffer {
  public:
    explicit ScratchBuffer(std::size_t size, MappedBytes* reuse = nullptr) {
        if (reuse != nullptr) {
            if (reuse->size() < size) {
                *reuse = MappedBytes(size);
            }
            data_ = reuse->data();
        } else {
            owned_ = MappedBytes(size);
            data_ = owned_.data();
        }
        size_ = size;
    }
    ScratchBuffer(ScratchBuffer&& other) noexcept
        : owned_(std::move(other.owned_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    ScratchBuffer& operator=(ScratchBuffer&&) = delete;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer() = default;

    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    void Reset() noexcept {
        owned_.Reset();
        data_ = nullptr;
        size_ = 0;
    }

  private:
    MappedBytes owned_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace brisk::partition
