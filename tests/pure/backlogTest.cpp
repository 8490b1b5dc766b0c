// The backlogs' limits and storage: what one client may hold, what all may
// hold together, who may take the reserve, what is dropped when memory is
// short, and that what they hold is what they need.

#include "relay/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quorvel::testing {
namespace {

const std::string Text(512, 't');

// Backlogs of one relay, counted against the budget they share.
struct Backlogs {
    BacklogBudget budget;
    std::vector<Backlog> all;

    explicit Backlogs(std::size_t count) : all(count) {
        for (Backlog& backlog : all) attachBacklog(backlog, budget);
    }
    Backlog& operator[](std::size_t i) { return all[i]; }
};

const ReaderStanding FallingBehind{true, 0};

// Queues texts, one batch each, while the backlog takes them, for a reader
// that stands so; how many it took.
int fill(Backlog& backlog, int most = 1 << 30, const ReaderStanding& standing = {}) {
    int taken = 0;
    while (taken < most && makeRoom(backlog, Text.size(), standing)) {
        appendToBacklog(backlog, Text);
        endBatch(backlog);
        ++taken;
    }
    return taken;
}

// Readers falling behind for the first time get a pass's texts, eight each,
// from the reserve: a thousand of them, as many as it holds, and all the
// backlogs together stay within the total.
void expectReadersFallingBehindFindRoom(BacklogBudget& budget) {
    std::vector<Backlog> fallingBehind(1000);
    for (Backlog& backlog : fallingBehind) {
        attachBacklog(backlog, budget);
        EXPECT_EQ(fill(backlog, 8, FallingBehind), 8);
    }
    EXPECT_LE(budget.held, TotalBacklogLimit);
}

TEST(Backlog, holdsAtMostItsLimitForOneClient) {
    Backlogs backlogs(1);
    Backlog& backlog = backlogs[0];
    EXPECT_EQ(fill(backlog), static_cast<int>(SendBacklogLimit / Text.size()));
    EXPECT_EQ(backlog.size(), SendBacklogLimit);
    EXPECT_EQ(backlog.queue.bytes.capacity(), SendBacklogLimit) << "no more storage than the limit";
}

TEST(Backlog, thatIsDrainedInStepsAndRefilledNeverKeepsItsHistory) {
    Backlogs backlogs(1);
    Backlog& backlog = backlogs[0];
    std::string expected, taken;
    for (int round = 0; round < 5000; ++round) {
        std::string text = std::to_string(round) + ";";
        appendToBacklog(backlog, text);
        expected += text;
        // The socket takes a little less than comes in, for a while.
        std::size_t step = std::min(backlog.size(), round < 2500 ? text.size() - 1 : 2 * text.size());
        taken.append(backlog.data(), step);
        consumeBacklog(backlog, step);
        ASSERT_LE(backlog.queue.bytes.size(), 2 * backlog.size() + 16) << "round " << round;
    }
    taken.append(backlog.data(), backlog.size());
    EXPECT_EQ(taken, expected);
}

TEST(Backlog, storageIsCountedThroughMovesAndGivenBackWhenDrained) {
    BacklogBudget budget;
    {
        Backlog first;
        attachBacklog(first, budget);
        fill(first, 100);
        const std::size_t held = budget.held;
        EXPECT_GE(held, 100 * Text.size());
        Backlog second(std::move(first));
        EXPECT_EQ(budget.held, held);
        std::vector<Backlog> moved;
        moved.push_back(std::move(second));
        moved.emplace_back();
        moved.back() = std::move(moved.front());
        EXPECT_EQ(budget.held, held);
        // Onto a backlog that holds storage of its own: that storage is
        // given back, not handed to the moved-from one uncounted.
        Backlog other;
        attachBacklog(other, budget);
        fill(other, 10);
        other = std::move(moved.back());
        EXPECT_EQ(budget.held, held);
        EXPECT_EQ(moved.back().queue.bytes.capacity(), 0u);
        consumeBacklog(other, other.size());
        EXPECT_EQ(budget.held, 0u) << "a drained backlog of 50 KiB keeps no storage";
        fill(other, 4);
    }
    EXPECT_EQ(budget.held, 0u);
}

TEST(Backlog, countsNothingUntilAttached) {
    BacklogBudget budget;
    Backlog backlog;
    backlog.queue.bytes.reserve(4096);
    attachBacklog(backlog, budget);
    EXPECT_EQ(budget.held, backlog.queue.bytes.capacity());
    Backlog moved(std::move(backlog));
    EXPECT_EQ(moved.budget, &budget);
    EXPECT_EQ(backlog.budget, nullptr);
}

// Readers that stay behind share the shared part evenly, never the reserve;
// readers falling behind for the first time still find room.
TEST(Backlog, readersBehindShareTheirPartAndOnesFallingBehindFindRoom) {
    Backlogs behind(200);
    const BacklogBudget& budget = behind.budget;
    // They fill up in turns, as texts reach them one pass after another.
    for (bool anyTook = true; anyTook;) {
        anyTook = false;
        for (Backlog& backlog : behind.all) anyTook = fill(backlog, 1) > 0 || anyTook;
    }
    EXPECT_EQ(budget.behind, 200u);
    EXPECT_LE(budget.held, SharedBacklogPart);
    EXPECT_GE(budget.held, ShortOfMemoryAbove);
    auto [least, most] = std::minmax_element(behind.all.begin(), behind.all.end(),
                                             [](const Backlog& a, const Backlog& b) { return heldBy(a) < heldBy(b); });
    EXPECT_LE(heldBy(*most), fairShare(budget)) << "none above its share";
    EXPECT_LE(heldBy(*most), 2 * heldBy(*least)) << "even shares";
    expectReadersFallingBehindFindRoom(behind.budget);
}

// Once the shared part is taken, a reader that is behind already cannot
// grow, while one falling behind for the first time still gets its texts.
TEST(Backlog, theReserveIsForReadersFallingBehindForTheFirstTime) {
    Backlogs behind(SharedBacklogPart / SendBacklogLimit - 1);
    for (Backlog& backlog : behind.all) fill(backlog);
    const BacklogBudget& budget = behind.budget;
    EXPECT_GT(budget.held, SharedBacklogPart - 2 * SendBacklogLimit);
    Backlog already;
    attachBacklog(already, behind.budget);
    fill(already, 1, FallingBehind);
    fill(already);
    EXPECT_LE(budget.held, SharedBacklogPart) << "a reader behind already grows within the shared part only";
    EXPECT_FALSE(makeRoom(already, 64 * 1024, ReaderStanding{}));
    expectReadersFallingBehindFindRoom(behind.budget);
}

// A reader behind whose socket takes bytes may keep queued, beyond its share,
// what it took lately, and may take that from the reserve; one whose socket
// takes nothing gets its share of the shared part only.
TEST(Backlog, aReaderThatReadsMayKeepWhatItTookLatelyBeyondItsShare) {
    Backlogs behind(SharedBacklogPart / SendBacklogLimit - 1);
    for (Backlog& backlog : behind.all) fill(backlog);
    ASSERT_GT(behind.budget.held, ShortOfMemoryAbove);
    Backlog reading, takingNothing;
    attachBacklog(reading, behind.budget);
    attachBacklog(takingNothing, behind.budget);
    fill(reading, 1, FallingBehind);
    fill(takingNothing, 1, FallingBehind);
    const std::size_t share = fairShare(behind.budget);
    fill(takingNothing);
    EXPECT_LE(heldBy(takingNothing), share);
    const std::size_t tookLately = 256 * 1024;
    fill(reading, 1 << 30, ReaderStanding{false, tookLately});
    EXPECT_GT(heldBy(reading), share);
    EXPECT_LE(heldBy(reading), share + tookLately);
    EXPECT_GT(behind.budget.held, SharedBacklogPart) << "from the reserve";
    EXPECT_LE(behind.budget.held, TotalBacklogLimit);
}

TEST(Backlog, countsTheReadersThatAreBehind) {
    BacklogBudget budget;
    {
        Backlog backlog;
        attachBacklog(backlog, budget);
        EXPECT_EQ(budget.behind, 0u);
        fill(backlog, 3);
        EXPECT_EQ(budget.behind, 1u);
        consumeBacklog(backlog, Text.size());
        EXPECT_EQ(budget.behind, 1u);
        consumeBacklog(backlog, backlog.size());
        EXPECT_EQ(budget.behind, 0u) << "drained";
        fill(backlog, 2);
        Backlog moved(std::move(backlog));
        EXPECT_EQ(budget.behind, 1u) << "a move is the same reader";
        emptyBacklog(moved);
        EXPECT_EQ(budget.behind, 0u);
        fill(moved, 1);
    }
    EXPECT_EQ(budget.behind, 0u) << "destroyed";
    EXPECT_EQ(budget.held, 0u);
}

// Shedding drops the newest batches, whole; the oldest one stays, even when
// the socket has taken part of it.
TEST(Backlog, sheddingDropsTheNewestBatchesWholeAndKeepsTheOldest) {
    BacklogBudget budget;
    Backlog backlog;
    attachBacklog(backlog, budget);
    std::string expected;
    for (int batch = 0; batch < 200; ++batch) {
        for (int text = 0; text < 3; ++text) {
            char head[16];
            std::snprintf(head, sizeof head, "%03d.%d", batch, text);
            std::string one = head + std::string(500, 'x') + ";";
            ASSERT_TRUE(makeRoom(backlog, one.size(), ReaderStanding{}));
            appendToBacklog(backlog, one);
            expected += one;
        }
        endBatch(backlog);
    }
    const std::size_t batchSize = expected.size() / 200;
    consumeBacklog(backlog, batchSize / 2);  // the socket is in the middle of the first
    const std::size_t most = 16 * 1024;
    EXPECT_TRUE(shedBacklog(backlog, most));
    EXPECT_LE(heldBy(backlog), most);
    EXPECT_EQ(budget.held, heldBy(backlog));
    std::string waiting(backlog.data(), backlog.size());
    EXPECT_EQ(waiting, expected.substr(batchSize / 2, waiting.size())) << "the oldest texts, in order";
    EXPECT_EQ((waiting.size() + batchSize / 2) % batchSize, 0u) << "whole batches only";
    EXPECT_GE(waiting.size(), batchSize / 2);
    // Shed again to less than one batch: the oldest stays all the same.
    EXPECT_TRUE(shedBacklog(backlog, 1));
    EXPECT_EQ(backlog.size(), batchSize - batchSize / 2);
    EXPECT_FALSE(shedBacklog(backlog, 1)) << "nothing left to drop";
    consumeBacklog(backlog, backlog.size());
    EXPECT_EQ(budget.behind, 0u);
}

TEST(Backlog, theTotalBoundHoldsWhateverTheMix) {
    Backlogs backlogs(400);
    const BacklogBudget& budget = backlogs.budget;
    for (int round = 0; round < 300; ++round) {
        for (std::size_t i = 0; i < backlogs.all.size(); ++i) {
            Backlog& backlog = backlogs[i];
            if (makeRoom(backlog, Text.size(), ReaderStanding{i % 2 == 0, i % 3 == 0 ? Text.size() : 0})) {
                appendToBacklog(backlog, Text);
            }
            if (i % 5 == 0) endBatch(backlog);
            if (i % 11 == 0) shedBacklog(backlog, fairShare(budget));
            // Every third one reads a little each round; every seventh all.
            if (i % 3 == 0) consumeBacklog(backlog, std::min(backlog.size(), Text.size() / 2));
            if (i % 7 == 0) consumeBacklog(backlog, backlog.size());
            ASSERT_LE(budget.held, TotalBacklogLimit);
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
