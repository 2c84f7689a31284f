/*
 * Bytes and 16-bit codes convert one for one, so both directions size the result up front and fill
 * it by index; only encoding can meet a value without a counterpart.
 */
#include "word_input/code_page.h"

namespace brisk {

std::optional<unsigned char> ByteOfCode(char16_t code) noexcept {
    // Codes 0x80..0x9F need the table: 0x81 is found at index 1, but 0x80 is absent and yields
    // nothing.
    if (code <= 0xFF && (code < 0x80 || code > 0x9F)) {
        return static_cast<unsigned char>(code);
    }
    const auto& table = code_page_detail::kHighControls;
    for (unsigned i = 0; i < table.size(); ++i) {
        if (table[i] == code) {
            return static_cast<unsigned char>(0x80 + i);
        }
    }
    return std::nullopt;
}

std::u16string DecodeCodePage(std::string_view bytes) {
    std::u16string codes(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        codes[i] = CodeOfByte(static_cast<unsigned char>(bytes[i]));
    }
    return codes;
}

std::optional<std::string> EncodeCodePage(std::u16string_view codes) {
    std::string bytes(codes.size(), '\0');
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto byte = ByteOfCode(codes[i]);
        // One unmappable code discards the whole result; empty input gives an empty string.
        if (!byte) {
            return std::nullopt;
        }
        bytes[i] = static_cast<char>(*byte);
    }
    return bytes;
}

}  // namespace brisk
