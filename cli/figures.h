// The figures of a run, in the window's own words.
#pragma once

#include <cstdint>
#include <string>

namespace brisk::cli {

// "Lines: N\nDuplicates: N\nUnique Items: N\nDupes removed in X secs!\n", X
// as the window writes it (SecondsText, with a '.' separator).
std::string RunFigures(std::int64_t lines, std::int64_t unique, double seconds);

}  // namespace brisk::cli
