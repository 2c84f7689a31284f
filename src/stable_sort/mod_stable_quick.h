// modStableQuick: stable, non-recursive quicksorts of a word list, in place
// or through an index array, with the scratch workspace they keep for the
// life of the process.
//
// (Interface sketch: the sort's own header grows from here.)
#pragma once

#include <cstdint>

#include "word_input/word_list.h"

namespace brisk::modStableQuick {

// Sorts elements lo .. hi of `words` (clamped to its bounds) in place, in
// ascending binary order; equal lines keep their order.
void StableSort(WordList& words, std::int32_t lo, std::int32_t hi);

// Orders entries lo .. hi of `indices` by the lines of `words` they name;
// entries with equal lines keep their order. A fresh index (all 0) is filled
// with the positions first.
void StableSortIndexed(const WordList& words, IndexArray& indices, std::int32_t lo,
                       std::int32_t hi);

}  // namespace brisk::modStableQuick
