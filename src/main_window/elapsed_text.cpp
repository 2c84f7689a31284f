#include "main_window/elapsed_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace brisk::window {

QString ElapsedText(double seconds, const QString& decimalPoint) {
    if (!std::isfinite(seconds)) {
        seconds = 0.0;
    }
    // Fixed notation with 3 decimals rounds on the exact binary value, an
    // exact tie to even, so 0.0625 gives 0.062 and 0.1875 gives 0.188;
    // multiplying by 1000 first would round twice.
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
    QString text = QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size()));
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point >= 0) {
        text.replace(point, 1, decimalPoint);
    }
    return text;
}

}  // namespace brisk::window
