// StableSort and StableSortIndexed on a realistic list of a million lines,
// in three arrangements: the file's own order, sorted, and reversed.
//
// The list is the file named by BRISK_SORT_BENCH_LIST, by default
// /tmp/brisk-data/wl1m.txt (make it with
// ../shared/bench/make_wordlist.py /tmp/brisk-data/wl1m.txt --lines 1000000).
// It is cut at CR LF here, so the benchmark needs nothing but the sorts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "word_input/code_page.h"
#include "word_input/word_list.h"

namespace {

using namespace brisk;

// The values are both the index into Lists::arranged and the argument the benchmarks are
// registered with, so they have to stay 0 to 2 without a gap.
enum Arrangement { kFileOrder = 0, kSorted = 1, kReversed = 2 };

struct Lists {
    WordList arranged[3];
};

// Ends the program with status 2 when the file cannot be opened, so no benchmark runs on an empty
// list.
WordList LoadList() {
    const char* env = std::getenv("BRISK_SORT_BENCH_LIST");
    const std::string path = env != nullptr ? env : "/tmp/brisk-data/wl1m.txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sort_bench: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto text = std::make_shared<Text>(bytes);
    // The pieces are gathered first because the WordList is created with their number. Offsets are
    // measured in `bytes` but used on `text`, so the two must hold the same bytes.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
         at = bytes.find("\r\n", start)) {
        pieces.emplace_back(start, at - start);
        start = at + 2;
    }
    // What follows the last CR LF is a line too, even when empty: "a\r\nb\r\n" gives (0,1), (3,1)
    // and (6,0).
    pieces.emplace_back(start, bytes.size() - start);
    WordList words(text, pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        words.SetPiece(static_cast<std::int32_t>(i), pieces[i].first, pieces[i].second);
    }
    return words;
}

// The lists are made at the first call and shared from then on. The benchmarks call this before
// their timed loop, so loading and arranging stay out of the figures.
const Lists& TheLists() {
    static const Lists lists = [] {
        Lists made;
        made.arranged[kFileOrder] = LoadList();
        for (const Arrangement a : {kSorted, kReversed}) {
            made.arranged[a] = made.arranged[kFileOrder];
            WordList& w = made.arranged[a];
            // Arranged by the standard library's sort, so the starting order does not depend on
            // the sorts being measured. Handles are moved, compared by the text they stand for.
            std::stable_sort(w.Slots(), w.Slots() + w.Count(), [&](Handle x, Handle y) {
                return CompareCodes(w.View(x), w.View(y)) < 0;
            });
            if (a == kReversed) {
                std::reverse(w.Slots(), w.Slots() + w.Count());
            }
        }
        return made;
    }();
    return lists;
}

const char* Name(std::int64_t a) {
    return a == kFileOrder ? "file order" : (a == kSorted ? "sorted" : "reversed");
}

// This sort works in place, so each round first gets the starting order back, with the timer
// stopped. Without that, from the second round on it would be timed on a list already sorted.
void BM_StableSort(benchmark::State& state) {
    const WordList& source = TheLists().arranged[state.range(0)];
    WordList words = source;
    for (auto _ : state) {
        static_cast<void>(_);
        state.PauseTiming();
        std::copy(source.Slots(), source.Slots() + source.Count(), words.Slots());
        state.ResumeTiming();
        modStableQuick::StableSort(words, words.Lower(), words.Upper());
        benchmark::ClobberMemory();
    }
    state.SetLabel(Name(state.range(0)));
    // Makes the reported rate lines per second: 5 rounds over 1,000,000 lines count as 5,000,000
    // items.
    state.SetItemsProcessed(state.iterations() * source.Count());
}

// The words are const here and only `order` receives the result, so no list has to be restored;
// the index array is created anew for each round, outside the timing.
void BM_StableSortIndexed(benchmark::State& state) {
    const WordList& words = TheLists().arranged[state.range(0)];
    IndexArray order;
    for (auto _ : state) {
        static_cast<void>(_);
        state.PauseTiming();
        order.Create(words.Lower(), words.Upper());
        state.ResumeTiming();
        modStableQuick::StableSortIndexed(words, order, words.Lower(), words.Upper());
        benchmark::ClobberMemory();
    }
    state.SetLabel(Name(state.range(0)));
    state.SetItemsProcessed(state.iterations() * words.Count());
}

// DenseRange(0, 2) runs the arguments 0, 1 and 2, one for each Arrangement. Real time is used
// because the processor time of the calling thread would miss work done on the sort's worker
// threads.
BENCHMARK(BM_StableSort)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StableSortIndexed)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
