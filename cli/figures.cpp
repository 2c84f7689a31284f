#include "cli/figures.h"

#include <cmath>
#include <cstdio>

namespace brisk::cli {

std::string FormatSeconds(double seconds) {
    if (!std::isfinite(seconds)) {
        return "0";
    }
    // printf rounds the exact binary value to the nearest, ties to even.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    std::string text(buffer);
    const std::size_t point = text.find('.');
    if (point != std::string::npos) {
        std::size_t end = text.find_last_not_of('0');
        if (end == point) {
            --end;  // whole: no point either
        }
        text.erase(end + 1);
    }
    if (text == "-0") {
        text = "0";
    }
    return text;
}

std::string RunFigures(std::int64_t lines, std::int64_t unique, double seconds) {
    return "Lines: " + std::to_string(lines) + "\nDuplicates: " + std::to_string(lines - unique) +
           "\nUnique Items: " + std::to_string(unique) + "\nDupes removed in " +
           FormatSeconds(seconds) + " secs!\n";
}

}  // namespace brisk::cli
