// The send threads: every job of a pass done once, by one thread, before the
// pass goes on; pass after pass.

#include "relay/sendCrew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

namespace quorvel::testing {
namespace {

struct Tally {
    std::vector<std::atomic<int>> done;
    std::vector<std::atomic<int>> byWorker;
    explicit Tally(std::size_t jobs) : done(jobs), byWorker(65) {}
};

void count(void* context, std::size_t first, std::size_t last, int worker) {
    Tally& tally = *static_cast<Tally*>(context);
    for (std::size_t i = first; i < last; ++i) ++tally.done[i];
    ++tally.byWorker[static_cast<std::size_t>(worker)];
}

TEST(SendCrew, doesEveryJobOnceAndEndsThePassWhenAllAreDone) {
    for (int threads : {0, 1, 4, 16}) {
        SendCrew crew;
        ASSERT_TRUE(startSendCrew(crew, threads));
        EXPECT_EQ(crewSize(crew), threads);
        for (std::size_t jobs : {1u, 7u, 64u, 1000u, 10007u}) {
            for (int round = 0; round < 20; ++round) {
                Tally tally(jobs);
                runWithCrew(crew, jobs, count, &tally);
                for (std::size_t i = 0; i < jobs; ++i) ASSERT_EQ(tally.done[i].load(), 1) << threads << " " << jobs;
                for (std::size_t w = static_cast<std::size_t>(threads) + 1; w < tally.byWorker.size(); ++w) {
                    ASSERT_EQ(tally.byWorker[w].load(), 0) << "no such worker";
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
