// The backlogs' limits and storage: what one client may hold, what all may
// hold together, and that what they hold is what they need.

#include "relay/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorvel::testing {
namespace {

const std::string Text(512, 't');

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
    Backlog backlog;
    EXPECT_EQ(fill(backlog), static_cast<int>(SendBacklogLimit / Text.size()));
    EXPECT_EQ(backlog.size(), SendBacklogLimit);
    EXPECT_EQ(backlog.bytes.capacity(), SendBacklogLimit) << "no more storage than the limit";
}

TEST(Backlog, thatIsDrainedInStepsAndRefilledNeverKeepsItsHistory) {
    Backlog backlog;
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
    EXPECT_EQ(heldBacklogBytes(), 0u);
    {
        Backlog first;
        fill(first, 100);
        const std::size_t held = heldBacklogBytes();
        EXPECT_GE(held, 100 * Text.size());
        Backlog second(std::move(first));
        EXPECT_EQ(heldBacklogBytes(), held);
        std::vector<Backlog> moved;
        moved.push_back(std::move(second));
        moved.emplace_back();
        moved.back() = std::move(moved.front());
        EXPECT_EQ(heldBacklogBytes(), held);
        consumeBacklog(moved.back(), moved.back().size());
        EXPECT_EQ(heldBacklogBytes(), 0u) << "a drained backlog of 50 KiB keeps no storage";
        fill(moved.back(), 4);
    }
    EXPECT_EQ(heldBacklogBytes(), 0u);
}

TEST(Backlog, stuckReadersShareTheirPartAndReadersThatKeepUpStillGetTheirTexts) {
    std::vector<Backlog> stuck(200);
    // They fill up in turns, as texts reach them one pass after another.
    for (bool anyTook = true; anyTook;) {
        anyTook = false;
        for (Backlog& backlog : stuck) anyTook = fill(backlog, 1) > 0 || anyTook;
    }
    EXPECT_LE(heldBacklogBytes(), TotalBacklogLimit - KeepingUpReserve);
    EXPECT_GE(heldBacklogBytes(), (TotalBacklogLimit - KeepingUpReserve) / 2);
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
    fill(small, 1);
    EXPECT_TRUE(backlogTakes(small, Text.size(), true));
    EXPECT_FALSE(backlogTakes(big, big.bytes.capacity() - big.size() + 1, true));
    // Readers that keep up still get a pass's texts: eight each.
    std::vector<Backlog> keepingUp(1000);
    for (Backlog& backlog : keepingUp) EXPECT_EQ(fill(backlog, 8, false), 8);
    EXPECT_LE(heldBacklogBytes(), TotalBacklogLimit);
}

TEST(Backlog, theTotalBoundHoldsWhateverTheMix) {
    std::vector<Backlog> backlogs(400);
    for (int round = 0; round < 300; ++round) {
        for (std::size_t i = 0; i < backlogs.size(); ++i) {
            Backlog& backlog = backlogs[i];
            if (backlogTakes(backlog, Text.size(), i % 2 == 0)) appendToBacklog(backlog, Text);
            // Every third one reads a little each round; every seventh all.
            if (i % 3 == 0) consumeBacklog(backlog, std::min(backlog.size(), Text.size() / 2));
            if (i % 7 == 0) consumeBacklog(backlog, backlog.size());
            ASSERT_LE(heldBacklogBytes(), TotalBacklogLimit);
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
