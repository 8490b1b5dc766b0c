// The watch over sockets, with each multiplexer (epoll, and poll(2) as on a
// system that refuses epoll), in one program: what it reports, for which key.

#include "platform/watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <vector>

namespace quorvel::testing {
namespace {

// Connected pairs: the watched end, and the peer the test writes from.
struct Pair {
    int watched = -1;
    int peer = -1;
};

class Watching : public ::testing::TestWithParam<Multiplexer> {
protected:
    // watched() hands out references that must stay valid.
    void SetUp() override { pairs.reserve(16); }
    void TearDown() override {
        for (Pair& pair : pairs) {
            unwatchSocket(watch, static_cast<SOCKET>(pair.watched));
            ::close(pair.watched);
            ::close(pair.peer);
        }
    }

    // Watched with the pair's index as its key.
    Pair& watched() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        pairs.push_back(Pair{ends[0], ends[1]});
        EXPECT_EQ(watchSocket(watch, static_cast<SOCKET>(ends[0]), key(pairs.size() - 1)), 0);
        return pairs.back();
    }
    static void* key(std::size_t index) { return reinterpret_cast<void*>(index + 1); }

    // What one wait reports: readable and writable by key.
    std::map<void*, std::pair<bool, bool>> wait(int timeoutMilliseconds = 0) {
        std::vector<SocketEvent> events(64);
        int count = waitForSockets(watch, events.data(), static_cast<int>(events.size()), timeoutMilliseconds);
        std::map<void*, std::pair<bool, bool>> reported;
        for (int i = 0; i < count; ++i) reported[events[i].key] = {events[i].readable, events[i].writable};
        return reported;
    }

    Watch watch = makeWatch(GetParam());
    std::vector<Pair> pairs;
};

TEST_P(Watching, reportsWhatEachSocketHasByItsKey) {
    Pair& quiet = watched();
    Pair& talking = watched();
    Pair& closing = watched();
    (void)quiet;
    ASSERT_EQ(::write(talking.peer, "hi", 2), 2);
    ::shutdown(closing.peer, SHUT_WR);
    auto reported = wait();
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[key(1)], std::make_pair(true, false));
    EXPECT_EQ(reported[key(2)], std::make_pair(true, false)) << "an orderly close is something to read";
}

TEST_P(Watching, reportsRoomToSendOnlyWhileAsked) {
    Pair& pair = watched();
    EXPECT_TRUE(wait().empty());
    watchForSending(watch, static_cast<SOCKET>(pair.watched), key(0), true);
    EXPECT_EQ(wait()[key(0)], std::make_pair(false, true));
    watchForSending(watch, static_cast<SOCKET>(pair.watched), key(0), false);
    EXPECT_TRUE(wait().empty());
}

TEST_P(Watching, forgetsARemovedSocketAndKeepsTheOthersKeys) {
    for (int i = 0; i < 5; ++i) watched();
    unwatchSocket(watch, static_cast<SOCKET>(pairs[1].watched));
    for (const Pair& pair : pairs) ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    auto reported = wait();
    EXPECT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported.count(key(1)), 0u);
    for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(reported.count(key(i)), 1u) << i;
    watchSocket(watch, static_cast<SOCKET>(pairs[1].watched), key(1));
}

// A socket watched already is refused with a number, and what the watch had
// stays as it was; so is a change to a socket it does not have.
TEST_P(Watching, refusesWhatItCannotTakeWithANumber) {
    Pair& pair = watched();
    EXPECT_NE(watchSocket(watch, static_cast<SOCKET>(pair.watched), key(7)), 0);
    ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    EXPECT_EQ(wait()[key(0)], std::make_pair(true, false));
    EXPECT_NE(watchForSending(watch, static_cast<SOCKET>(pair.peer), key(8), true), 0);
}

TEST_P(Watching, aWakeFromAnotherThreadEndsAWaitWithoutEvents) {
    watched();
    auto waiting = std::async(std::launch::async, [&] { return wait(-1).size(); });
    wakeWatcher(watch);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
}

// Two watches of one program are apart: what one has, the other never reports.
TEST_P(Watching, isApartFromAnotherWatch) {
    Pair& pair = watched();
    Watch other = makeWatch(GetParam());
    ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    std::vector<SocketEvent> events(4);
    EXPECT_EQ(waitForSockets(other, events.data(), 4, 0), 0);
    EXPECT_EQ(wait()[key(0)], std::make_pair(true, false));
    wakeWatcher(other);
    EXPECT_EQ(wait().size(), 1u) << "the other's wake is its own";
}

INSTANTIATE_TEST_SUITE_P(Multiplexers, Watching, ::testing::Values(Multiplexer::Best, Multiplexer::Portable),
                         [](const ::testing::TestParamInfo<Multiplexer>& multiplexer) {
                             return multiplexer.param == Multiplexer::Best ? "Best" : "Portable";
                         });

}  // namespace
}  // namespace quorvel::testing
