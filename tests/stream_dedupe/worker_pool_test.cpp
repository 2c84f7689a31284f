// The workers of the engine's parallel phases: ForEachIndex does every
// index exactly once, and Run calls every worker once, over many short
// phases in a row (where most workers wake only after the items are all
// taken and must then leave the next phase alone), with failures passed on.
#include "stream_dedupe/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace {

using brisk::stream::WorkerPool;

struct Shape {
    unsigned workers;
    std::size_t items;
    std::size_t grain;
};

TEST(WorkerPool, EveryIndexOnceOverManyShortPhases) {
    const Shape shapes[] = {{1, 7, 1}, {2, 1, 1},   {2, 3, 1},   {3, 64, 4},
                            {4, 2, 1}, {8, 5, 2},   {8, 300, 1}, {8, 1000, 64},
                            {6, 6, 1}, {16, 17, 1}, {5, 9, 8}};
    for (const Shape& s : shapes) {
        WorkerPool pool(s.workers);
        std::vector<std::atomic<unsigned>> done(s.items);
        constexpr unsigned kPhases = 200;
        for (unsigned phase = 0; phase < kPhases; ++phase) {
            pool.ForEachIndex(
                s.items, [&](std::size_t i) { done[i].fetch_add(1, std::memory_order_relaxed); },
                s.grain);
        }
        for (std::size_t i = 0; i < s.items; ++i) {
            EXPECT_EQ(done[i].load(), kPhases)
                << s.workers << " workers, " << s.items << " items, index " << i;
        }
    }
}

TEST(WorkerPool, RunCallsEveryWorkerOnceBetweenSharedPhases) {
    for (const unsigned workers : {1U, 2U, 3U, 8U}) {
        WorkerPool pool(workers);
        ASSERT_EQ(pool.Count(), workers);
        std::vector<unsigned> calls(workers, 0);  // each worker writes its own
        std::atomic<std::size_t> items{0};
        constexpr unsigned kRounds = 100;
        for (unsigned round = 0; round < kRounds; ++round) {
            // A phase too short for most workers to join, then one that
            // needs each of them.
            pool.ForEachIndex(2, [&](std::size_t) { items.fetch_add(1); });
            pool.Run([&](unsigned w) { ++calls[w]; });
        }
        EXPECT_EQ(items.load(), 2 * kRounds);
        for (unsigned w = 0; w < workers; ++w) {
            EXPECT_EQ(calls[w], kRounds) << workers << " workers, worker " << w;
        }
    }
}

TEST(WorkerPool, FailureOfAnItemIsRethrownAndThePoolGoesOn) {
    WorkerPool pool(4);
    for (unsigned round = 0; round < 20; ++round) {
        const std::size_t failing = round % 10;
        EXPECT_THROW(pool.ForEachIndex(10,
                                       [&](std::size_t i) {
                                           if (i == failing) {
                                               throw std::runtime_error("item failed");
                                           }
                                       }),
                     std::runtime_error);
        std::atomic<std::size_t> sum{0};
        pool.ForEachIndex(100, [&](std::size_t i) { sum.fetch_add(i); });
        EXPECT_EQ(sum.load(), std::size_t{4950});
    }
}

}  // namespace
