// The backlogs' limits and storage: what one client may hold, what all may
// hold together, and that what they hold is what they need.

#include "relay/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Queues texts while the backlog takes them; how many it took.
int fill(Backlog& backlog, int most = 1 << 30, bool stuck = true) {
    int taken = 0;
    while (taken < most && backlogTakes(backlog, Text.size(), stuck)) {
        appendToBacklog(backlog, Text);
        ++taken;
    }
    return taken;
}

TEST(Backlog, holdsAtMostItsLimitForOneClient) {
    Backlogs backlogs(1);
    Backlog& backlog = backlogs[0];
    EXPECT_EQ(fill(backlog), static_cast<int>(SendBacklogLimit / Text.size()));
    EXPECT_EQ(backlog.size(), SendBacklogLimit);
    EXPECT_EQ(backlog.bytes.capacity(), SendBacklogLimit) << "no more storage than the limit";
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
        ASSERT_LE(backlog.bytes.size(), 2 * backlog.size() + 16) << "round " << round;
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
        EXPECT_EQ(moved.back().bytes.capacity(), std::string().capacity());
        consumeBacklog(other, other.size());
        EXPECT_EQ(budget.held, 0u) << "a drained backlog of 50 KiB keeps no storage";
        fill(other, 4);
    }
    EXPECT_EQ(budget.held, 0u);
}

TEST(Backlog, countsNothingUntilAttached) {
    BacklogBudget budget;
    Backlog backlog;
    backlog.bytes.reserve(4096);
    attachBacklog(backlog, budget);
    EXPECT_EQ(budget.held, backlog.bytes.capacity());
    Backlog moved(std::move(backlog));
    EXPECT_EQ(moved.budget, &budget);
    EXPECT_EQ(backlog.budget, nullptr);
}

TEST(Backlog, stuckReadersShareTheirPartAndReadersThatKeepUpStillGetTheirTexts) {
    Backlogs stuckOnes(200);
    std::vector<Backlog>& stuck = stuckOnes.all;
    const BacklogBudget& budget = stuckOnes.budget;
    // They fill up in turns, as texts reach them one pass after another.
    for (bool anyTook = true; anyTook;) {
        anyTook = false;
        for (Backlog& backlog : stuck) anyTook = fill(backlog, 1) > 0 || anyTook;
    }
    EXPECT_LE(budget.held, TotalBacklogLimit - KeepingUpReserve);
    EXPECT_GE(budget.held, (TotalBacklogLimit - KeepingUpReserve) / 2);
    auto [least, most] = std::minmax_element(stuck.begin(), stuck.end(), [](const Backlog& a, const Backlog& b) {
        return a.bytes.capacity() < b.bytes.capacity();
    });
    EXPECT_LE(most->bytes.capacity(), 2 * least->bytes.capacity()) << "even shares";
    // One of them reads everything: in the room it leaves, a backlog holding
    // little may grow, the one holding the most may not.
    Backlog& big = *most;
    Backlog& reader = most == stuck.begin() ? stuck.back() : stuck.front();
    consumeBacklog(reader, reader.size());
    Backlog small;
    attachBacklog(small, stuckOnes.budget);
    fill(small, 1);
    EXPECT_TRUE(backlogTakes(small, Text.size(), true));
    EXPECT_FALSE(backlogTakes(big, big.bytes.capacity() - big.size() + 1, true));
    // Readers that keep up still get a pass's texts: eight each.
    std::vector<Backlog> keepingUp(1000);
    for (Backlog& backlog : keepingUp) {
        attachBacklog(backlog, stuckOnes.budget);
        EXPECT_EQ(fill(backlog, 8, false), 8);
    }
    EXPECT_LE(budget.held, TotalBacklogLimit);
}

TEST(Backlog, theTotalBoundHoldsWhateverTheMix) {
    Backlogs backlogs(400);
    const BacklogBudget& budget = backlogs.budget;
    for (int round = 0; round < 300; ++round) {
        for (std::size_t i = 0; i < backlogs.all.size(); ++i) {
            Backlog& backlog = backlogs[i];
            if (backlogTakes(backlog, Text.size(), i % 2 == 0)) appendToBacklog(backlog, Text);
            // Every third one reads a little each round; every seventh all.
            if (i % 3 == 0) consumeBacklog(backlog, std::min(backlog.size(), Text.size() / 2));
            if (i % 7 == 0) consumeBacklog(backlog, backlog.size());
            ASSERT_LE(budget.held, TotalBacklogLimit);
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
