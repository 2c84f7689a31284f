// The two output passes of a removal run.
#pragma once

#include <cstdint>
#include <string>

#include "word_input/word_list.h"
#include "word_output/line_writer.h"

namespace brisk {

// Writes elements first .. last of a sorted list, each line that differs from
// its predecessor (the first always), and returns how many lines it wrote.
// Precondition: first <= last, the range in ascending binary order.
std::int32_t WriteSortedUnique(const WordList& words, std::int32_t first, std::int32_t last,
                               LineWriter& out);
// Same, into `outputPath` (opened, written and committed here). The count
// also goes to `*written`, when given, before the output is put in place: a
// caller then still has it when only the final sync of the output's folder
// fails (OutputError::replaced()), the output being written all the same.
std::int32_t WriteSortedUnique(const WordList& words, std::int32_t first, std::int32_t last,
                               const std::string& outputPath, LineEnd lineEnd = LineEnd::CrLf,
                               std::int32_t* written = nullptr);

// Marks, in each group of equal lines, the entry of `order` that comes first
// (order sorted by the lines it names), then writes the kept lines in input
// order; returns how many lines it wrote. Precondition: words starts at 0,
// first <= last, order holds every position first .. last once.
std::int32_t WriteUniqueInOrder(const WordList& words, const IndexArray& order, std::int32_t first,
                                std::int32_t last, LineWriter& out);
// Same, into `outputPath`, which is opened only after the marking; the count
// goes to `*written` as above.
std::int32_t WriteUniqueInOrder(const WordList& words, const IndexArray& order, std::int32_t first,
                                std::int32_t last, const std::string& outputPath,
                                LineEnd lineEnd = LineEnd::CrLf, std::int32_t* written = nullptr);

}  // namespace brisk
