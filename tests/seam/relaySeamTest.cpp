// The relay pass over fake sockets: who gets which text in which order,
// removals, failures, the backlog and the watch.

#include "console/addressText.h"
#include "relay/clientList.h"
#include "relay/relayLoop.h"
#include "server/acceptLoop.h"
#include "tests/fakes/fakePlatform.h"
#include "tests/unit/capturedLines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::testing {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetAll();
        clients.clear();
        startRelay();
    }
    void TearDown() override { clients.clear(); }

    // A client accepted from the address, as the accept loop registers it.
    SOCKET join(const std::string& address) {
        SOCKET s = fake::newSocket();
        fake::queueConnection(s, address, 40000);
        capturedLines([] { acceptClient(); });
        return s;
    }
    Lines turn() {
        return capturedLines([] { relayTurn(0); });
    }
    fake::Socket& at(SOCKET s) { return fake::socketAt(s); }
};

TEST_F(Relay, aTextGoesToEveryOtherClientAndNeverBack) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    at(x).inbound = "hi";
    EXPECT_EQ(turn(), Lines{"hi"});
    EXPECT_EQ(at(y).outbound, "hi");
    EXPECT_EQ(at(z).outbound, "hi");
    EXPECT_EQ(at(x).outbound, "");
}

TEST_F(Relay, aClientAloneIsHeardOnTheConsoleOnly) {
    SOCKET x = join("127.0.0.101");
    at(x).inbound = "anyone?";
    EXPECT_EQ(turn(), Lines{"anyone?"});
    EXPECT_EQ(at(x).outbound, "");
}

TEST_F(Relay, textsOfOnePassGoOutInListOrderWithOneSendPerRecipient) {
    // Sockets made in another order than the clients were accepted.
    SOCKET zSocket = fake::newSocket(), ySocket = fake::newSocket(), xSocket = fake::newSocket();
    for (auto [s, address] : {std::pair{xSocket, "127.0.0.101"}, {ySocket, "127.0.0.102"}, {zSocket, "127.0.0.103"}}) {
        fake::queueConnection(s, address, 40000);
        capturedLines([] { acceptClient(); });
    }
    turn();
    at(zSocket).inbound = "from z;";
    at(ySocket).inbound = "from y;";
    EXPECT_EQ(turn(), (Lines{"from y;", "from z;"}));
    EXPECT_EQ(at(xSocket).outbound, "from y;from z;");
    EXPECT_EQ(at(xSocket).sendCalls, 1);
    EXPECT_EQ(at(ySocket).outbound, "from z;");
    EXPECT_EQ(at(zSocket).outbound, "from y;");
}

TEST_F(Relay, anOrderlyCloseIsReportedWithTheAddressAndTheClientRemoved) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    at(y).end = fake::PeerEnd::Closed;
    at(z).inbound = "still here";
    EXPECT_EQ(turn(), (Lines{"Client disconnected: 127.0.0.102", "still here"}));
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_TRUE(at(y).closed);
    EXPECT_FALSE(at(y).watched);
    EXPECT_EQ(at(y).outbound, "");
    EXPECT_EQ(at(x).outbound, "still here");
}

TEST_F(Relay, aResetRemovesTheClientAfterItsOwnLine) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(x).end = fake::PeerEnd::Reset;
    EXPECT_EQ(turn(), Lines{"Connection hardly closed"});
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_TRUE(at(x).closed);
    EXPECT_FALSE(at(y).closed);
}

TEST_F(Relay, aTextThenACloseAreHandledInTwoPasses) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(x).inbound = "last words";
    at(x).end = fake::PeerEnd::Closed;
    EXPECT_EQ(turn(), Lines{"last words"});
    EXPECT_EQ(at(y).outbound, "last words");
    EXPECT_EQ(turn(), Lines{"Client disconnected: 127.0.0.101"});
    EXPECT_EQ(clients.size(), 1u);
}

TEST_F(Relay, aFailedSendToOneDoesNotStopTheOthers) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    at(y).sendError = 10053;
    at(x).inbound = "hi";
    EXPECT_EQ(turn(), (Lines{"hi", "Send failed with error: 10053"}));
    EXPECT_EQ(at(z).outbound, "hi");
    EXPECT_EQ(clients.size(), 3u);
    EXPECT_FALSE(at(y).closed);
}

TEST_F(Relay, aFailedReceiveLeavesTheClientInPlace) {
    SOCKET x = join("127.0.0.101");
    join("127.0.0.102");
    turn();
    at(x).end = fake::PeerEnd::Failing;
    at(x).recvError = 10060;
    EXPECT_EQ(turn(), Lines{"Recv failed with error: 10060"});
    EXPECT_EQ(turn(), Lines{"Recv failed with error: 10060"});
    EXPECT_EQ(clients.size(), 2u);
}

TEST_F(Relay, anEmptyTextIsALineAndReachesNoOne) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(x).inbound = "\0ignored"s;
    EXPECT_EQ(turn(), Lines{""});
    EXPECT_EQ(at(y).outbound, "");
    EXPECT_EQ(at(y).sendCalls, 0);
}

TEST_F(Relay, eachPassTakesOnePieceFromEachClient) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(x).inbound = std::string(512, 'a') + std::string(188, 'b');
    EXPECT_EQ(turn(), Lines{std::string(512, 'a')});
    EXPECT_EQ(turn(), Lines{std::string(188, 'b')});
    EXPECT_EQ(at(y).outbound, std::string(512, 'a') + std::string(188, 'b'));
}

TEST_F(Relay, idleClientsAreNotAskedAgain) {
    std::vector<SOCKET> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(join("127.0.1." + std::to_string(i + 1)));
    turn();
    SOCKET talker = idle[20];
    for (int i = 0; i < 10; ++i) {
        at(talker).inbound = "tick";
        turn();
        turn();
    }
    for (SOCKET s : idle) {
        EXPECT_EQ(at(s).recvCalls, s == talker ? 11 : 1) << "only the first pass asks every new client";
        EXPECT_EQ(at(s).outbound, s == talker ? "" : "ticktickticktickticktickticktickticktick");
    }
}

TEST_F(Relay, aStuckReaderGetsWholeTextsInOrderAndTheOthersEverything) {
    SOCKET sender = join("127.0.0.101"), stuck = join("127.0.0.102"), healthy = join("127.0.0.103");
    turn();
    at(stuck).room = 100;
    std::string sent;
    int dropped = 0;
    for (int i = 0; i < 2100; ++i) {
        std::string text = std::string(500, static_cast<char>('a' + i % 26)) + std::to_string(i % 10) + "|";
        sent += text;
        at(sender).inbound = text;
        Lines lines = turn();
        dropped += static_cast<int>(std::count(lines.begin(), lines.end(), "Send failed with error: 10035"));
    }
    EXPECT_EQ(at(healthy).outbound, sent);
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(at(stuck).watchedForSending);
    // The stuck reader reads again: what it gets is a prefix of the texts,
    // cut only between texts, then the texts after the drops.
    at(stuck).room = SIZE_MAX;
    turn();
    EXPECT_FALSE(at(stuck).watchedForSending);
    const std::string got = at(stuck).outbound;
    EXPECT_EQ(got.size() % 502, 0u);
    EXPECT_EQ(got.size() / 502 + static_cast<std::size_t>(dropped), 2100u);
    EXPECT_EQ(got.substr(0, got.size() / 2), sent.substr(0, got.size() / 2));
    at(sender).inbound = "after";
    turn();
    EXPECT_EQ(at(stuck).outbound.substr(got.size()), "after");
}

TEST_F(Relay, aClientLeftBlockingIsOnlyServedWhenItsSocketIsReady) {
    SOCKET x = join("127.0.0.101");
    SOCKET blocking = fake::newSocket();
    at(blocking).ioctlError = 10022;
    fake::queueConnection(blocking, "127.0.0.102", 40000);
    capturedLines([] { acceptClient(); });
    turn();
    EXPECT_EQ(at(blocking).recvCalls, 0) << "a receive could wait";
    at(blocking).room = 0;
    at(x).inbound = "hi";
    turn();
    EXPECT_EQ(at(blocking).sendCalls, 0) << "a send could wait";
    EXPECT_TRUE(at(blocking).watchedForSending);
    at(blocking).room = SIZE_MAX;
    at(blocking).inbound = "me too";
    EXPECT_EQ(turn(), Lines{"me too"});
    EXPECT_EQ(at(blocking).outbound, "hi");
    EXPECT_EQ(at(x).outbound, "me too");
}

TEST_F(Relay, newClientsAreServedInTheirFirstPass) {
    SOCKET x = join("127.0.0.101");
    SOCKET y = fake::newSocket();
    at(y).inbound = "early";
    fake::queueConnection(y, "127.0.0.102", 40000);
    capturedLines([] { acceptClient(); });
    EXPECT_EQ(turn(), Lines{"early"});
    EXPECT_EQ(at(x).outbound, "early");
}

TEST_F(Relay, clientsStandInAcceptanceOrder) {
    std::vector<SOCKET> sockets;
    for (int i = 1; i <= 5; ++i) sockets.push_back(join("127.0.0." + std::to_string(100 + i)));
    turn();
    at(sockets[1]).end = fake::PeerEnd::Closed;
    turn();
    sockets.push_back(join("127.0.0.106"));
    std::vector<std::string> order;
    for (const Client& client : clients) order.push_back(addressText(client.peerAddress));
    EXPECT_EQ(order, (Lines{"127.0.0.101", "127.0.0.103", "127.0.0.104", "127.0.0.105", "127.0.0.106"}));
}

// Without a watch every pass asks every client, and sends go out whenever
// there is a backlog: slower, but nothing is lost or reordered.
class RelayWithoutAWatch : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        fake::hostScript().watchRefused = true;
        startRelay();
    }
};

TEST_F(RelayWithoutAWatch, servesTextsClosesAndBacklogs) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    EXPECT_EQ(turn(), Lines{});
    at(y).room = 3;
    at(x).inbound = "first;";
    at(z).inbound = "second;";
    EXPECT_EQ(turn(), (Lines{"first;", "second;"}));
    EXPECT_EQ(at(y).outbound, "fir");
    EXPECT_FALSE(at(y).watchedForSending);
    // No event says y's socket has room again; the next passes try anyway.
    at(y).room = SIZE_MAX;
    at(z).end = fake::PeerEnd::Closed;
    EXPECT_EQ(turn(), Lines{"Client disconnected: 127.0.0.103"});
    EXPECT_EQ(at(y).outbound, "first;second;");
    EXPECT_TRUE(at(z).closed);
    at(y).inbound = "third;";
    turn();
    EXPECT_EQ(at(x).outbound, "second;third;");
}

}  // namespace
}  // namespace quorvel::testing
