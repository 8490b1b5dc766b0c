// The link thread's side of the room link: the local clients' pieces in
// order, a bound past which they are dropped and counted, and count lines
// at most once a second, each count on exactly one of them. Each test has
// a room link and an outbox of its own.

#include "link/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Outboxes : public ::testing::Test {
protected:
    void SetUp() override { outbox.room = &room; }

    void putInOutbox(std::string_view piece) { queueForRoom(room, piece); }
    bool wait(PieceQueue& taken, LinkCounts& due, Clock::time_point until) {
        return waitForOutbox(outbox, taken, due, until);
    }
    LinkCounts drain(PieceQueue& taken) {
        LinkCounts due;
        wait(taken, due, Clock::now());
        return due;
    }

    RoomLink room;
    Outbox outbox;
};

std::vector<std::string> piecesOf(const PieceQueue& taken) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < pieceCount(taken); ++i) pieces.emplace_back(pieceAt(taken, i));
    return pieces;
}

TEST_F(Outboxes, givePiecesInTheOrderTheyCameAndWakeAWaitingLinkThread) {
    PieceQueue taken;
    LinkCounts due;
    std::thread relay([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        putInOutbox("one");
    });
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(wait(taken, due, start + std::chrono::seconds(10)));
    relay.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the piece ended the wait";
    putInOutbox("two");
    putInOutbox("three");
    PieceQueue more;
    drain(more);
    EXPECT_EQ(piecesOf(taken), std::vector<std::string>{"one"});
    EXPECT_EQ(piecesOf(more), (std::vector<std::string>{"two", "three"}));
}

TEST_F(Outboxes, endTheLinkThreadsWaitWhenItIsAskedToStopAndGiveNothingMore) {
    PieceQueue taken;
    LinkCounts due;
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        askLinkToStop(outbox);
    });
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(wait(taken, due, start + std::chrono::seconds(10)));
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the ask ended the wait";
    putInOutbox("late");
    countMissed(outbox, 1);
    EXPECT_FALSE(wait(taken, due, Clock::now() + std::chrono::seconds(3)));
    EXPECT_TRUE(taken.ends.empty());
    EXPECT_EQ(due.missed, 0u);
}

TEST_F(Outboxes, dropAndCountWhatComesPastTheirLimit) {
    PieceQueue taken;
    const std::string piece(512, 'p');
    std::size_t fits = OutboxLimit / piece.size();
    for (std::size_t i = 0; i < fits; ++i) putInOutbox(piece);
    putInOutbox(piece);
    putInOutbox("x");
    LinkCounts due;
    wait(taken, due, Clock::now() + std::chrono::seconds(3));
    EXPECT_EQ(taken.ends.size(), fits);
    // The line comes when it is due, at most a second after the last.
    while (due.dropped == 0) {
        LinkCounts later;
        PieceQueue none;
        wait(none, later, Clock::now() + std::chrono::seconds(3));
        due.dropped += later.dropped;
    }
    EXPECT_EQ(due.dropped, 2u);
}

TEST_F(Outboxes, giveEachCountOnOneLineAtMostOnceASecond) {
    PieceQueue taken;
    using Count = void (*)(Outbox&, std::uint64_t);
    const std::pair<Count, std::uint64_t LinkCounts::*> counts[] = {
        {countMissed, &LinkCounts::missed},
        {countRestarted, &LinkCounts::restarted},
        {countRefused, &LinkCounts::refused},
    };
    for (const auto& [count, field] : counts) {
        // Whatever line came last, a second has passed once the first shows.
        LinkCounts due;
        count(outbox, 3);
        while (due.*field == 0) wait(taken, due, Clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(due.*field, 3u);
        Clock::time_point lineAt = Clock::now();
        count(outbox, 4);
        count(outbox, 5);
        LinkCounts next = drain(taken);
        EXPECT_EQ(next.*field, 0u) << "not yet: the last line came just now";
        while (next.*field == 0) wait(taken, next, Clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(next.*field, 9u);
        EXPECT_GE(Clock::now() - lineAt, CountSpacing - std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace quorvel::testing
