// The figures of a run, in the window's own words.
#pragma once

#include <cstdint>
#include <string>

namespace brisk::cli {

// Seconds rounded to 3 decimals, a value exactly halfway going to the even
// last digit, in plain decimal notation with a point: no exponent, no
// trailing zeros, no point when whole, a leading 0 below 1 (0.25, 2, 0).
std::string FormatSeconds(double seconds);

// "Lines: N\nDuplicates: N\nUnique Items: N\nDupes removed in X secs!\n".
std::string RunFigures(std::int64_t lines, std::int64_t unique, double seconds);

}  // namespace brisk::cli
