// The figures of a run, in the window's own words.
#pragma once

#include <cstdint>
#include <string>

namespace brisk::cli {

// "Lines: N\nDuplicates: N\nUnique Items: N\nDupes removed in X secs!\n", X
// as the window writes it (SecondsText, with a '.' separator).
std::string RunFigures(std::int64_t lines, std::int64_t unique, double seconds);

// With lists to exclude or intersect with: the same, and after the unique
// lines the distinct lines left out and the lines written,
// "Excluded: N\nWritten: N\n".
std::string SetFigures(std::int64_t lines, std::int64_t unique, std::int64_t written,
                       double seconds);

}  // namespace brisk::cli
