// The workers of the engine's parallel phases: ForEachIndex does every
// index exactly once, and Run calls every worker once, over many short
// phases in a row (where most workers wake only after the items are all
// taken and must then leave the next phase alone), with failures passed on.
#include "stream_dedupe/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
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

// The homed phase: every index once, whether the homed indices are fewer
// than the workers, all of the indices or none, and on a bounded number of
// workers (whose missing workers' shares the others take), with the shared
// indices after them.
TEST(WorkerPool, HomedPhaseDoesEveryIndexOnce) {
    struct HomedShape {
        unsigned workers;
        std::size_t items;
        std::size_t homed;
        unsigned bound;  // 0: every worker
    };
    const HomedShape shapes[] = {{1, 7, 7, 0},      {2, 1, 1, 0},     {2, 5, 0, 0}, {3, 2, 2, 0},
                                 {4, 256, 256, 0},  {4, 260, 256, 0}, {8, 5, 3, 0}, {8, 300, 17, 2},
                                 {15, 256, 256, 3}, {16, 17, 16, 0},  {5, 9, 9, 1}};
    for (const HomedShape& s : shapes) {
        WorkerPool pool(s.workers);
        std::vector<std::atomic<unsigned>> done(s.items);
        constexpr unsigned kPhases = 200;
        for (unsigned phase = 0; phase < kPhases; ++phase) {
            pool.ForEachIndexHomed(
                s.items, s.homed,
                [&](std::size_t i) { done[i].fetch_add(1, std::memory_order_relaxed); }, s.bound);
        }
        for (std::size_t i = 0; i < s.items; ++i) {
            EXPECT_EQ(done[i].load(), kPhases) << s.workers << " workers, " << s.items << " items, "
                                               << s.homed << " homed, index " << i;
        }
    }
}

// While one worker is held up in an item of its share, the other workers
// do all the rest, the held worker's share included: the phase never waits
// for one worker's share.
TEST(WorkerPool, HomedPhaseGoesOnWithoutAHeldWorker) {
    WorkerPool pool(4);
    constexpr std::size_t kItems = 64;
    std::atomic<std::size_t> done{0};
    bool othersDidTheRest = false;
    pool.ForEachIndexHomed(kItems, kItems, [&](std::size_t i) {
        if (i == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() < kItems - 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            othersDidTheRest = done.load() == kItems - 1;
        }
        done.fetch_add(1);
    });
    EXPECT_TRUE(othersDidTheRest);
    EXPECT_EQ(done.load(), kItems);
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

// A phase given a number of workers is done by at most that many threads
// (the caller's included), every index once, between phases on every
// worker and phases with other bounds: no worker left out of one phase
// misses the next that wants it.
TEST(WorkerPool, PhaseOnSomeWorkersTakesNoMoreThreads) {
    for (const unsigned count : {2U, 3U, 8U}) {
        WorkerPool pool(count);
        constexpr std::size_t kItems = 32;
        for (unsigned round = 0; round < 40; ++round) {
            const unsigned bound = 1 + round % (count + 2);  // past Count() too
            std::vector<unsigned> done(kItems, 0);
            std::set<std::thread::id> threads;
            std::mutex m;
            pool.ForEachIndex(
                kItems,
                [&](std::size_t i) {
                    {
                        const std::lock_guard<std::mutex> lock(m);
                        ++done[i];
                        threads.insert(std::this_thread::get_id());
                    }
                    // Long enough for every worker that may join to do so.
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                },
                1, bound);
            for (std::size_t i = 0; i < kItems; ++i) {
                ASSERT_EQ(done[i], 1U) << count << " workers, bound " << bound;
            }
            EXPECT_LE(threads.size(), std::min(bound, count)) << count << " workers";
            std::vector<unsigned> calls(count, 0);
            pool.Run([&](unsigned w) { ++calls[w]; });
            for (unsigned w = 0; w < count; ++w) {
                ASSERT_EQ(calls[w], 1U) << count << " workers, bound " << bound << ", worker " << w;
            }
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
