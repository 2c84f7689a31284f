// The sorts on several workers: the handles, the index entries and the
// comparisons (with the merge-sorted ranges) are those of the one-thread run
// at every thread count, on every shape of list. The share sizes are lowered
// so that lists of a few thousand lines already make many tasks and chunked
// partitions; one case keeps the real sizes on a list that starts every
// worker. The test also runs under ThreadSanitizer (label threads).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sort_test_support.h"
#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"

namespace brisk {
namespace {

namespace msq = modStableQuick;
namespace d = modStableQuick::detail;
using sort_test::Shape;

using sort_test::kSmallShares;
using sort_test::Sharing;

// What a call leaves and what it did.
struct Outcome {
    std::vector<std::int64_t> slots;  // handles, or index entries
    std::int64_t comparisons = 0;
    std::int64_t fallbacks = 0;
    std::int64_t lopsided = 0;
    std::int64_t chunkedPartitions = 0;
    std::int64_t sharedMergeSorts = 0;
    unsigned workers = 0;

    bool operator==(const Outcome& o) const {
        return slots == o.slots && comparisons == o.comparisons && fallbacks == o.fallbacks &&
               lopsided == o.lopsided;
    }
};

Outcome Sort(const std::vector<std::string>& lines, bool indexed, unsigned threads,
             const d::ShareSizes& share) {
    const Sharing sharing(threads, share);
    WordList words = WordList::FromLines(lines);
    IndexArray indices;
    Outcome out;
    const std::int64_t fallbacks = d::FallbackRanges;
    const std::int64_t lopsided = d::LopsidedRanges;
    const std::int64_t chunked = d::ChunkedPartitions;
    const std::int64_t sharedMerges = d::SharedMergeSorts;
    out.comparisons = sort_test::ComparisonsDuring([&] {
        if (indexed) {
            indices.Create(0, words.Upper());
            msq::StableSortIndexed(words, indices, 0, words.Upper());
        } else {
            msq::StableSort(words, 0, words.Upper());
        }
    });
    out.fallbacks = d::FallbackRanges - fallbacks;
    out.lopsided = d::LopsidedRanges - lopsided;
    out.chunkedPartitions = d::ChunkedPartitions - chunked;
    out.sharedMergeSorts = d::SharedMergeSorts - sharedMerges;
    out.workers = d::LastCallWorkers;
    for (std::int32_t i = 0; i < words.Count(); ++i) {
        out.slots.push_back(indexed ? std::int64_t{indices[i]}
                                    : static_cast<std::int64_t>(words.Slots()[i]));
    }
    return out;
}

// Returns the merge sorts that the runs on two or more threads shared out.
std::int64_t ExpectSameAtEveryThreadCount(const std::vector<std::string>& lines,
                                          const d::ShareSizes& share, unsigned most) {
    std::int64_t sharedMerges = 0;
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "StableSortIndexed" : "StableSort");
        const Outcome one = Sort(lines, indexed, 1, share);
        EXPECT_EQ(one.workers, 1U);
        if (indexed) {
            std::vector<std::int64_t> reference;
            for (const std::int32_t p : sort_test::ReferenceOrder(lines)) {
                reference.push_back(p);
            }
            EXPECT_EQ(one.slots, reference);
            if (one.slots != reference) {
                return sharedMerges;
            }
        }
        for (unsigned threads = 2; threads <= most; ++threads) {
            SCOPED_TRACE("threads = " + std::to_string(threads));
            const Outcome many = Sort(lines, indexed, threads, share);
            // A list of few chunks gets fewer workers than asked for.
            EXPECT_GT(many.workers, 1U);
            EXPECT_LE(many.workers, threads);
            EXPECT_EQ(many.comparisons, one.comparisons);
            EXPECT_EQ(many.fallbacks, one.fallbacks);
            EXPECT_EQ(many.lopsided, one.lopsided);
            EXPECT_TRUE(many.slots == one.slots);
            if (many.slots != one.slots) {
                return sharedMerges;
            }
            sharedMerges += many.sharedMergeSorts;
        }
    }
    return sharedMerges;
}

class ThreadsShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(ThreadsShapeTest, SameAsOneThreadAtOneToEightThreads) {
    for (const std::int32_t n : {70, 700, 5000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        ExpectSameAtEveryThreadCount(sort_test::MakeLines(GetParam(), n, 3000 + n), kSmallShares,
                                     8);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadsShapeTest, testing::ValuesIn(sort_test::AllShapes()),
                         [](const testing::TestParamInfo<Shape>& info) {
                             std::string name = sort_test::ShapeName(info.param);
                             std::erase(name, ' ');
                             return name;
                         });

// Lists on which tasks spend their work budget or split lopsidedly, so that
// the merge sort finishes some of their ranges: which ranges it takes must
// not depend on the workers either.
TEST(SortThreads, MergeSortedRangesAreTheSameAtEveryThreadCount) {
    const d::ShareSizes share = {/*spawnMin=*/512, /*partitionMin=*/2048,
                                 /*partitionChunk=*/300, /*threadsMin=*/2};
    std::vector<std::string> organ;
    for (std::int32_t i = 0; i < 3000; ++i) {
        organ.push_back(std::to_string(1000000 + i));
    }
    for (std::int32_t i = 2999; i >= 0; --i) {
        organ.push_back(std::to_string(1000000 + i));
    }
    for (std::int32_t i = 0; i < 3000; ++i) {  // a third part, so that tasks spawn
        organ.push_back(std::to_string(2000000 + (i * 7919) % 3000));
    }
    const std::vector<std::string> runs = sort_test::MakeLines(Shape::kTwoSortedRuns, 40000, 5);
    // Long sorted runs of equal lines: ranges of several merge blocks whose
    // merges meet equal lines from both runs, and one range of fewer
    // elements than a shared merge sort takes.
    std::vector<std::string> equalRuns;
    for (const std::int32_t part : {30000, 30000, 3000}) {
        for (std::int32_t i = 0; i < part; ++i) {
            equalRuns.push_back(std::to_string(1000000 + i / 4));
        }
    }
    for (const auto* lines :
         std::vector<const std::vector<std::string>*>{&organ, &runs, &equalRuns}) {
        const std::int64_t merged = d::FallbackRanges + d::LopsidedRanges;
        const std::int64_t shared = ExpectSameAtEveryThreadCount(*lines, share, 5);
        EXPECT_GT(d::FallbackRanges + d::LopsidedRanges, merged);
        if (lines != &organ) {  // its merge-sorted ranges are of one block
            EXPECT_GT(shared, 0);
        }
    }
}

// The real share sizes, on a list large enough that a chunked partition and
// tasks reach every one of eight workers.
TEST(SortThreads, RealShareSizesStartEveryWorker) {
    const auto lines = sort_test::MakeLines(Shape::kRandom, 300000, 77);
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "StableSortIndexed" : "StableSort");
        const Outcome one = Sort(lines, indexed, 1, d::Share);
        for (const unsigned threads : {4U, 8U}) {
            SCOPED_TRACE("threads = " + std::to_string(threads));
            const Outcome many = Sort(lines, indexed, threads, d::Share);
            EXPECT_EQ(many.workers, threads);
            EXPECT_GT(many.chunkedPartitions, 0);
            EXPECT_EQ(many.comparisons, one.comparisons);
            ASSERT_TRUE(many.slots == one.slots);
        }
    }
}

// The signals that end a run from outside are blocked on every worker the
// sorts started, and not on the thread that called them.
TEST(SortThreads, WorkersDoNotTakeTheTerminationSignals) {
    const auto lines = sort_test::MakeLines(Shape::kRandom, 300000, 78);
    const unsigned workers = Sort(lines, false, 4, d::Share).workers;
    ASSERT_EQ(workers, 4U);
    // Bit n - 1 of a SigBlk mask stands for signal n.
    const auto blocksAll = [](const std::string& statusPath) {
        std::ifstream status(statusPath);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                bool all = true;
                for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                    all = all && ((mask >> (signal - 1)) & 1U) != 0;
                }
                return all;
            }
        }
        return false;
    };
    const std::string mine = std::to_string(::gettid());
    unsigned blocking = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename().string();
        const bool blocks = blocksAll(task.path().string() + "/status");
        if (tid == mine) {
            EXPECT_FALSE(blocks);
        } else if (blocks) {
            ++blocking;
        }
    }
    EXPECT_GE(blocking, workers - 1);
}

// A list below the real threshold runs on the calling thread alone, whatever
// the thread count asked for.
TEST(SortThreads, SmallListsStartNoThread) {
    const auto lines = sort_test::MakeLines(Shape::kRandom, d::Share.threadsMin - 1, 8);
    EXPECT_EQ(Sort(lines, false, 8, d::Share).workers, 1U);
    EXPECT_EQ(Sort(lines, true, 8, d::Share).workers, 1U);
}

}  // namespace
}  // namespace brisk
