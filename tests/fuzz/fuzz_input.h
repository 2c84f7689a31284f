// Reads a fuzzer's input as a stream of choices; past its end every choice
// is 0, so that any input, the empty one included, is a valid case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisk::fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::size_t Left() const { return Empty() ? 0 : size_ - at_; }
    unsigned char Byte() { return Empty() ? 0 : data_[at_++]; }
    unsigned Word() {
        const unsigned low = Byte();
        return low | (static_cast<unsigned>(Byte()) << 8);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace brisk::fuzz
