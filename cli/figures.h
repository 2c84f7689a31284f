// The figures of a run, in the window's own words.
#pragma once

#include <cstdint>
#include <optional>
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

// With the filters: the lines counted, then the lines dropped by their
// length ("Out of length: N", when lengths are given), the duplicates and
// the distinct lines, then the distinct lines the lists left out
// ("Excluded: N", with -x or --intersect but not -d or -u) and the lines
// written ("Written: N", with -x, --intersect, -d or -u).
std::string FilterFigures(std::int64_t lines, std::optional<std::int64_t> dropped,
                          std::int64_t distinct, std::optional<std::int64_t> excluded,
                          std::optional<std::int64_t> written, double seconds);

}  // namespace brisk::cli
