// The fixed 8-bit code page of file contents: Windows-1252, with the five
// bytes that it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) mapped to the
// codes of the same value. Every byte maps to exactly one 16-bit code and
// every such code back to its byte, so a file read and written through it
// comes back byte for byte.
//
// Texts are kept as bytes (text.h). The binary order of their 16-bit codes is
// the order of the bytes through a 256-entry rank table: find the first byte
// that differs, then compare the ranks of the two bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "word_input/collation.h"

namespace brisk {

namespace code_page_detail {

// Codes of the bytes 0x80..0x9F; every other byte maps to the code of its own value.
inline constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char16_t CodeOf(unsigned byte) {
    return (byte >= 0x80 && byte <= 0x9F) ? kHighControls[byte - 0x80]
                                          : static_cast<char16_t>(byte);
}

// rank[b] = number of bytes whose code is smaller than the code of b.
constexpr std::array<std::uint8_t, 256> MakeRanks() {
    std::array<std::uint8_t, 256> rank{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned below = 0;
        for (unsigned other = 0; other < 256; ++other) {
            below += CodeOf(other) < CodeOf(b) ? 1U : 0U;
        }
        rank[b] = static_cast<std::uint8_t>(below);
    }
    return rank;
}

inline constexpr RankTable kRank = MakeRanks();

}  // namespace code_page_detail

// The 16-bit code of a byte of file content.
constexpr char16_t CodeOfByte(unsigned char byte) noexcept {
    return code_page_detail::CodeOf(byte);
}

// The byte of a 16-bit code, or nothing when the code page has no such code.
std::optional<unsigned char> ByteOfCode(char16_t code) noexcept;

// Bytes to codes, one code per byte.
std::u16string DecodeCodePage(std::string_view bytes);

// Codes to bytes; nothing when a code has no byte in the code page.
std::optional<std::string> EncodeCodePage(std::u16string_view codes);

// The ranks of the bytes in the binary order of the codes (collation.h).
inline constexpr const RankTable& kCodePageRanks = code_page_detail::kRank;

// Rank of a byte in the binary order of the codes.
constexpr unsigned RankOfByte(unsigned char byte) noexcept {
    return code_page_detail::kRank[byte];
}

// Three-way binary comparison of two texts by their 16-bit codes: -1, 0 or 1.
// The first differing code decides; a proper prefix sorts first.
inline int CompareCodes(std::string_view a, std::string_view b) noexcept {
    return CompareRanked(a, b, code_page_detail::kRank);
}

// Binary equality of two texts (strings of different length always differ).
inline bool SameCodes(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace brisk
