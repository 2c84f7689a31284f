/*
 * Words the closing figures of a run, with the duplicates obtained by subtraction and the time
 * written by SecondsText. Nothing is checked, so the counts must come from one run, with no more
 * distinct lines than lines.
 */
#include "cli/figures.h"

#include "word_output/seconds_text.h"

namespace brisk::cli {

std::string RunFigures(std::int64_t lines, std::int64_t unique, double seconds) {
    return "Lines: " + std::to_string(lines) + "\nDuplicates: " + std::to_string(lines - unique) +
           "\nUnique Items: " + std::to_string(unique) + "\nDupes removed in " +
           SecondsText(seconds) + " secs!\n";
}

// 10 lines, 7 of them distinct and 5 written, give 3 duplicates and 2 excluded.
std::string SetFigures(std::int64_t lines, std::int64_t unique, std::int64_t written,
                       double seconds) {
    return "Lines: " + std::to_string(lines) + "\nDuplicates: " + std::to_string(lines - unique) +
           "\nUnique Items: " + std::to_string(unique) +
           "\nExcluded: " + std::to_string(unique - written) +
           "\nWritten: " + std::to_string(written) + "\nDupes removed in " + SecondsText(seconds) +
           " secs!\n";
}

// The excluded lines are passed in and not derived from `written`, because -d and -u also hold
// lines back. An empty optional leaves its line out; a zero is printed.
std::string FilterFigures(std::int64_t lines, std::optional<std::int64_t> dropped,
                          std::int64_t distinct, std::optional<std::int64_t> excluded,
                          std::optional<std::int64_t> written, double seconds) {
    std::string text = "Lines: " + std::to_string(lines) + "\n";
    if (dropped) {
        text += "Out of length: " + std::to_string(*dropped) + "\n";
    }
    // `dropped` is not subtracted here: whatever `lines` counts beyond the distinct lines shows as
    // a duplicate.
    text += "Duplicates: " + std::to_string(lines - distinct) +
            "\nUnique Items: " + std::to_string(distinct) + "\n";
    if (excluded) {
        text += "Excluded: " + std::to_string(*excluded) + "\n";
    }
    if (written) {
        text += "Written: " + std::to_string(*written) + "\n";
    }
    return text + "Dupes removed in " + SecondsText(seconds) + " secs!\n";
}

}  // namespace brisk::cli
