// A loaded text: the bytes of a file, one byte per character.
//
// The 8-bit code page (code_page.h) maps every byte to exactly one 16-bit
// code and back, so a text of 16-bit codes is stored as its bytes: character
// i of the text is the code of byte i. That halves the memory of a loaded
// list and lets comparisons run at memcmp speed.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "word_input/large_array.h"

namespace brisk {

class Text {
  public:
    Text() = default;

    // A text of `size` characters whose contents are not yet set: the reader
    // fills it in place, so a large file is never zero-filled first.
    explicit Text(std::size_t size)
        : bytes_(size == 0 ? nullptr : MakeLargeArray<char>(size)), size_(size) {}

    explicit Text(std::string_view bytes) : Text(bytes.size()) {
        if (!bytes.empty()) {
            std::char_traits<char>::copy(bytes_.get(), bytes.data(), bytes.size());
        }
    }

    char* data() noexcept { return bytes_.get(); }
    const char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {bytes_.get(), size_}; }

  private:
    LargeArray<char> bytes_;
    std::size_t size_ = 0;
};

}  // namespace brisk
