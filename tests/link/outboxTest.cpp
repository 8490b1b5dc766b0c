// The link thread's side of the room link: the local clients' pieces in
// order, a bound past which they are dropped and counted, and count lines
// at most once a second, each count on exactly one of them. The counts are
// the process's one link's, so each test first takes whatever an earlier one
// left.

#include "link/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The room link of every test here, made once: the counts keep a pointer.
RoomLink& room() {
    static RoomLink& made = [] () -> RoomLink& {
        RoomLink& link = *new RoomLink;
        useRoomLink(link);
        return link;
    }();
    return made;
}

void putInOutbox(std::string_view piece) {
    queueForRoom(room(), piece);
}

LinkCounts drain(RemotePieces& taken) {
    room();
    LinkCounts due;
    waitForOutbox(taken, due, Clock::now());
    return due;
}

std::vector<std::string> piecesOf(const RemotePieces& taken) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end : taken.ends) {
        pieces.push_back(taken.bytes.substr(start, end - start));
        start = end;
    }
    return pieces;
}

TEST(Outbox, givesPiecesInTheOrderTheyCameAndWakesAWaitingLinkThread) {
    room();
    RemotePieces taken;
    drain(taken);
    LinkCounts due;
    std::thread relay([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        putInOutbox("one");
    });
    Clock::time_point start = Clock::now();
    waitForOutbox(taken, due, start + std::chrono::seconds(10));
    relay.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the piece ended the wait";
    putInOutbox("two");
    putInOutbox("three");
    RemotePieces more;
    drain(more);
    EXPECT_EQ(piecesOf(taken), std::vector<std::string>{"one"});
    EXPECT_EQ(piecesOf(more), (std::vector<std::string>{"two", "three"}));
}

TEST(Outbox, dropsAndCountsWhatComesPastItsLimit) {
    RemotePieces taken;
    drain(taken);
    const std::string piece(512, 'p');
    std::size_t fits = OutboxLimit / piece.size();
    for (std::size_t i = 0; i < fits; ++i) putInOutbox(piece);
    putInOutbox(piece);
    putInOutbox("x");
    LinkCounts due;
    waitForOutbox(taken, due, Clock::now() + std::chrono::seconds(3));
    EXPECT_EQ(taken.ends.size(), fits);
    // The line comes when it is due, at most a second after the last.
    while (due.dropped == 0) {
        LinkCounts later;
        RemotePieces none;
        waitForOutbox(none, later, Clock::now() + std::chrono::seconds(3));
        due.dropped += later.dropped;
    }
    EXPECT_EQ(due.dropped, 2u);
}

TEST(Outbox, eachCountComesOnOneLineAtMostOnceASecond) {
    RemotePieces taken;
    drain(taken);
    using Count = void (*)(std::uint64_t);
    const std::pair<Count, std::uint64_t LinkCounts::*> counts[] = {
        {countMissed, &LinkCounts::missed},
        {countRestarted, &LinkCounts::restarted},
        {countRefused, &LinkCounts::refused},
    };
    for (const auto& [count, field] : counts) {
        // Whatever line came last, a second has passed once the first shows.
        LinkCounts due;
        count(3);
        while (due.*field == 0) waitForOutbox(taken, due, Clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(due.*field, 3u);
        Clock::time_point lineAt = Clock::now();
        count(4);
        count(5);
        LinkCounts next = drain(taken);
        EXPECT_EQ(next.*field, 0u) << "not yet: the last line came just now";
        while (next.*field == 0) waitForOutbox(taken, next, Clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(next.*field, 9u);
        EXPECT_GE(Clock::now() - lineAt, CountSpacing - std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace quorvel::testing
