#include "word_output/seconds_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace brisk {

std::string SecondsText(double seconds) {
    if (!std::isfinite(seconds)) {
        seconds = 0.0;
    }
    // Fixed notation with 3 decimals rounds on the exact binary value;
    // multiplying by 1000 first would round twice. 400 characters hold the
    // largest double in fixed notation.
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                         std::chars_format::fixed, 3);
    std::string_view digits(buffer.data(), ec == std::errc() ? end - buffer.data() : 0);
    if (digits.find('.') != std::string_view::npos) {
        while (digits.back() == '0') {
            digits.remove_suffix(1);
        }
        if (digits.back() == '.') {
            digits.remove_suffix(1);
        }
    }
    if (digits == "-0" || digits.empty()) {
        digits = "0";
    }
    return std::string(digits);
}

}  // namespace brisk
