// Two links in one process, each with a relay loop of its own, joined through
// one NATS server on the test's private host: what one relay's clients send
// reaches the other's room link inbox, each way, and never its own. Nothing
// of a link is the process's: each is a record its relay's owner makes.

#include "link/clusterLink.h"
#include "relay/relayLoop.h"
#include "relay/roomLink.h"
#include "tests/support/natsServer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string Loopback = "127.0.0.1";
const std::string RoomSubject = "\"quorvel.room.pair\"";

// A relay loop and the link that joins its room; the link stops before
// either goes.
struct LinkedRelay {
    RelayLoop relay;
    ClusterLink link;

    LinkedRelay() = default;
    LinkedRelay(const LinkedRelay&) = delete;
    LinkedRelay& operator=(const LinkedRelay&) = delete;
    ~LinkedRelay() { stopClusterLink(link); }
};

::testing::AssertionResult startLink(LinkedRelay& linked, const std::string& url) {
    ClusterSettings settings;
    settings.urls = {url};
    settings.room = "pair";
    joinRoomLink(linked.relay);
    std::string whyNot;
    if (startClusterLink(linked.link, settings, linked.relay.roomLink, whyNot)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << whyNot;
}

// The pieces in the room link's inbox that the relay has not taken.
std::vector<std::string> inboxOf(RoomLink& room) {
    std::lock_guard<std::mutex> guard(room.lock);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < pieceCount(room.inbound); ++i) pieces.emplace_back(pieceAt(room.inbound, i));
    return pieces;
}

// Until the inbox holds count pieces: each one that comes wakes the relay's
// watch, as it would wake the relay thread.
std::vector<std::string> waitForInbox(RelayLoop& relay, std::size_t count) {
    Clock::time_point deadline = Clock::now() + NatsPatience;
    std::vector<SocketEvent> events(4);
    for (;;) {
        std::vector<std::string> pieces = inboxOf(relay.roomLink);
        if (pieces.size() >= count || Clock::now() >= deadline) return pieces;
        waitForSockets(relay.watch, events.data(), static_cast<int>(events.size()), 100);
    }
}

// Until the server has the room's subscription from both links.
bool bothSubscribed(NatsServer& nats) {
    Clock::time_point deadline = Clock::now() + NatsPatience;
    while (Clock::now() < deadline) {
        std::optional<std::string> body = nats.monitor("/connz?subs=1");
        std::size_t subscriptions = 0;
        for (std::size_t at = 0; body && (at = body->find(RoomSubject, at)) != std::string::npos; ++at) {
            ++subscriptions;
        }
        if (subscriptions == 2) return true;
        poll(nullptr, 0, 20);
    }
    return false;
}

TEST(TwoLinks, inOneProcessEachWithItsOwnRelayLoopHearEachOtherThroughOneNatsServer) {
    NatsServer nats(Loopback);
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    LinkedRelay alpha;
    LinkedRelay bravo;
    ASSERT_TRUE(startLink(alpha, nats.url()));
    ASSERT_TRUE(startLink(bravo, nats.url()));
    ASSERT_TRUE(bothSubscribed(nats)) << nats.log();

    queueForRoom(alpha.relay.roomLink, "alpha's first\n");
    queueForRoom(alpha.relay.roomLink, "alpha's second\n");
    EXPECT_EQ(waitForInbox(bravo.relay, 2), (std::vector<std::string>{"alpha's first\n", "alpha's second\n"}));
    // Had alpha's own come back, they would be in its inbox before this.
    queueForRoom(bravo.relay.roomLink, "bravo's\n");
    EXPECT_EQ(waitForInbox(alpha.relay, 1), std::vector<std::string>{"bravo's\n"});
    EXPECT_EQ(inboxOf(bravo.relay.roomLink).size(), 2u);
}

// Its connection still retrying, a link stops all the same, its handlers done.
TEST(TwoLinks, aLinkThatReachesNoServerStopsAtOnce) {
    LinkedRelay alone;
    ASSERT_TRUE(startLink(alone, "nats://" + Loopback + ":4223"));
    queueForRoom(alone.relay.roomLink, "held\n");
    Clock::time_point start = Clock::now();
    stopClusterLink(alone.link);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(alone.link.session.liveConnections, 0);
    EXPECT_EQ(alone.link.session.connection.load(), nullptr);
}

}  // namespace
}  // namespace quorvel::testing
