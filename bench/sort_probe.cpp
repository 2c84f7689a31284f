// Loads a word list through the engine (ReadTextFile, SplitText at CR LF),
// runs one of the two sorts on it and prints the time of each phase, the
// sort's comparison count and how many ranges the merge sort finished. Used
// to see where a sort of a big list spends its time:
//
//     sort_probe [--indexed] [--repeat N] LIST
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "word_input/mod_general.h"
#include "word_input/word_list.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brisk;
    bool indexed = false;
    int repeat = 1;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--indexed") == 0) {
            indexed = true;
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: sort_probe [--indexed] [--repeat N] LIST\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<const Text> text = ReadTextFile(path);
    const double read = Seconds(start);
    start = std::chrono::steady_clock::now();
    WordList source;
    SplitText(text, source, kCrLf, -1, 0, u"");
    const double split = Seconds(start);
    std::printf("lines %d read %.3f s split %.3f s\n", source.Count(), read, split);
    namespace d = modStableQuick::detail;
    for (int r = 0; r < repeat; ++r) {
        const std::int64_t comparisons = d::ComparisonCount;
        const std::int64_t lopsided = d::LopsidedRanges;
        const std::int64_t fallback = d::FallbackRanges;
        double sorted = 0;
        if (indexed) {
            IndexArray order;
            start = std::chrono::steady_clock::now();
            modStableQuick::StableSortIndexed(source, order, source.Lower(), source.Upper());
            sorted = Seconds(start);
        } else {
            WordList words = source;
            start = std::chrono::steady_clock::now();
            modStableQuick::StableSort(words, words.Lower(), words.Upper());
            sorted = Seconds(start);
        }
        std::printf("%s sort %.3f s comparisons %lld lopsided %lld fallback %lld\n",
                    indexed ? "indexed" : "string", sorted,
                    static_cast<long long>(d::ComparisonCount - comparisons),
                    static_cast<long long>(d::LopsidedRanges - lopsided),
                    static_cast<long long>(d::FallbackRanges - fallback));
    }
    return 0;
}
