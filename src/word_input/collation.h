// The orders in which the distinct lines of a run may be alphabetised. Each
// is a 256-entry rank table: two lines compare by the ranks of their first
// differing bytes, and a proper prefix sorts first.
//
//   kByteRanks      byte order (rank = byte): the order of LC_ALL=C sort,
//                   which for UTF-8 is the order of the code points;
//   kCodePageRanks  the binary order of the code page's 16-bit codes
//                   (code_page.h), the window's order.
//
// A sort keyed on ranks costs the same whichever table it is given: the
// identity is a table like any other, one load per byte.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brisk {

using RankTable = std::array<std::uint8_t, 256>;

namespace collation_detail {

constexpr RankTable MakeIdentity() {
    RankTable rank{};
    for (unsigned b = 0; b < 256; ++b) {
        rank[b] = static_cast<std::uint8_t>(b);
    }
    return rank;
}

}  // namespace collation_detail

inline constexpr RankTable kByteRanks = collation_detail::MakeIdentity();

// Three-way comparison of two lines through `ranks`: -1, 0 or 1. The ranks
// must be a permutation of 0..255 (distinct bytes, distinct ranks), so that
// lines compare equal exactly when their bytes are equal.
inline int CompareRanked(std::string_view a, std::string_view b, const RankTable& ranks) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t i = 0;
    // Eight bytes at a time; the lowest differing byte of the XOR is the
    // first differing byte in memory order (little-endian load).
    static_assert(std::endian::native == std::endian::little);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, pa + i, 8);
        std::memcpy(&y, pb + i, 8);
        if (x != y) {
            i += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
            return ranks[pa[i]] < ranks[pb[i]] ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        if (pa[i] != pb[i]) {
            return ranks[pa[i]] < ranks[pb[i]] ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace brisk
