// The relay pass over fake sockets: who gets which text in which order,
// removals, failures, the backlog and the watch.

#include "console/addressText.h"
#include "console/textLine.h"
#include "relay/clientList.h"
#include "relay/relayLoop.h"
#include "relay/roomLink.h"
#include "server/acceptLoop.h"
#include "tests/fakes/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    void TearDown() override {
        takeInArrivals();
        clients.clear();
    }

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

// How the middle one of three clients' connection ends, and what follows.
struct PeerEndCase {
    const char* title;
    fake::PeerEnd end;
    int recvError;
    Lines lines;   // the pass's lines, before the text of the third client
    bool removed;  // and its socket closed
};

class PeerEnd : public Relay, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(PeerEnd, isReportedAndOnlyACloseOrResetRemovesTheClient) {
    const PeerEndCase& c = GetParam();
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    at(y).end = c.end;
    at(y).recvError = c.recvError;
    at(z).inbound = "still here";
    Lines expected = c.lines;
    expected.push_back("still here");
    EXPECT_EQ(turn(), expected);
    EXPECT_EQ(clients.size(), c.removed ? 2u : 3u);
    EXPECT_EQ(at(y).closed, c.removed);
    EXPECT_EQ(at(y).watched, !c.removed);
    EXPECT_EQ(at(y).outbound, c.removed ? "" : "still here");
    EXPECT_EQ(at(x).outbound, "still here");
    // A receive that keeps failing is reported again on every pass.
    EXPECT_EQ(turn(), c.removed ? Lines{} : c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerEnd,
    ::testing::Values(PeerEndCase{"OrderlyClose", fake::PeerEnd::Closed, 0, {"Client disconnected: 127.0.0.102"}, true},
                      PeerEndCase{"Reset", fake::PeerEnd::Reset, 0, {"Connection hardly closed"}, true},
                      PeerEndCase{"FailedReceive", fake::PeerEnd::Failing, 10060, {"Recv failed with error: 10060"},
                                  false}),
    [](const ::testing::TestParamInfo<PeerEndCase>& testCase) { return std::string(testCase.param.title); });

// A text that says which one it was: 500 bytes and a sequence number.
std::string numbered(int sequence) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%010d|", sequence);
    return std::string(501 - std::strlen(tail), static_cast<char>('a' + sequence % 26)) + tail;
}

// The sequence numbers of whole texts in a stream of numbered texts; -1 for
// anything that is not one.
std::vector<int> sequencesIn(const std::string& stream) {
    std::vector<int> sequences;
    const std::size_t size = numbered(0).size();
    for (std::size_t at = 0; at + size <= stream.size(); at += size) {
        int sequence = std::atoi(stream.c_str() + at + size - 11);
        sequences.push_back(stream.compare(at, size, numbered(sequence)) == 0 ? sequence : -1);
    }
    return sequences;
}

TEST_F(Relay, aStuckReaderCostsTheOthersNothingAndOneLineMarksItsLosses) {
    SOCKET sender = join("127.0.0.101"), stuck = join("127.0.0.102"), healthy = join("127.0.0.103");
    turn();
    at(stuck).room = 100;
    std::string sent;
    Lines lines;
    int sendsWhenFull = -1;
    constexpr int Texts = 2100;
    for (int i = 0; i < Texts; ++i) {
        sent += numbered(i);
        at(sender).inbound = numbered(i);
        Lines pass = turn();
        lines.insert(lines.end(), pass.begin() + 1, pass.end());
        if (sendsWhenFull < 0 && at(stuck).room == 0) sendsWhenFull = at(stuck).sendCalls;
    }
    EXPECT_EQ(at(healthy).outbound, sent);
    EXPECT_EQ(lines, Lines{"Send failed with error: 10035"}) << "one line for the start of its losses";
    EXPECT_EQ(at(stuck).sendCalls, sendsWhenFull) << "no send is tried while its socket has no room";
    EXPECT_TRUE(at(stuck).watchedForSending);
    // It reads again: a prefix of the texts, whole and in order, then the
    // texts after its losses; it is served again.
    at(stuck).room = SIZE_MAX;
    turn();
    EXPECT_FALSE(at(stuck).watchedForSending);
    at(sender).inbound = numbered(Texts);
    turn();
    std::vector<int> got = sequencesIn(at(stuck).outbound);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(at(stuck).outbound.size() % numbered(0).size(), 0u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0);
    EXPECT_LT(got.size(), static_cast<std::size_t>(Texts)) << "some texts were dropped";
    EXPECT_EQ(got.back(), Texts);
    // Its next losses, after it has drained, are reported again.
    at(stuck).room = 0;
    Lines later;
    for (int i = Texts + 1; i < 2 * Texts; ++i) {
        at(sender).inbound = numbered(i);
        Lines pass = turn();
        later.insert(later.end(), pass.begin() + 1, pass.end());
    }
    EXPECT_EQ(later, Lines{"Send failed with error: 10035"});
}

TEST_F(Relay, manyStuckReadersShareTheTotalBoundAndReadersThatReadGetEverything) {
    // Eight senders, so that each pass brings a reader eight texts.
    std::vector<SOCKET> senders;
    for (int i = 0; i < 8; ++i) senders.push_back(join("127.0.0." + std::to_string(101 + i)));
    SOCKET healthy = join("127.0.0.120");
    std::vector<SOCKET> stuck;
    for (int i = 0; i < 100; ++i) {
        stuck.push_back(join("127.0.1." + std::to_string(i + 1)));
        at(stuck.back()).room = 0;
    }
    turn();
    std::string sent;
    int sequence = 0;
    auto relayPass = [&] {
        for (SOCKET s : senders) {
            at(s).inbound = numbered(sequence++);
            sent += at(s).inbound;
        }
        turn();
        EXPECT_LE(heldBacklogBytes(), TotalBacklogLimit);
    };
    // Enough for the stuck readers to reach the bound between them.
    while (sequence < 2 * static_cast<int>(TotalBacklogLimit / 100 / 500)) relayPass();
    EXPECT_GT(heldBacklogBytes(), (TotalBacklogLimit - KeepingUpReserve) * 3 / 4);
    // A newcomer whose socket is as stuck still gets its first texts, and a
    // reader that reads gets everything.
    SOCKET newcomer = join("127.0.0.121");
    at(newcomer).room = 0;
    turn();
    for (int i = 0; i < 20; ++i) relayPass();
    EXPECT_TRUE(at(healthy).outbound == sent) << at(healthy).outbound.size() << " of " << sent.size() << " bytes";
    at(newcomer).room = SIZE_MAX;
    turn();
    EXPECT_GE(at(newcomer).outbound.size(), 8 * numbered(0).size());
    // The stuck readers hold even shares: none far more than another.
    std::size_t least = SIZE_MAX, most = 0;
    for (SOCKET s : stuck) {
        const Client& client = *static_cast<Client*>(at(s).key);
        least = std::min(least, client.backlog.size());
        most = std::max(most, client.backlog.size());
    }
    EXPECT_LE(most, 2 * least + SendBacklogLimit / 64);
}

TEST_F(Relay, aResetThatASendMeetsFirstIsReportedAsAReset) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    at(y).sendError = 10054;
    at(x).inbound = "hi";
    EXPECT_EQ(turn(), (Lines{"hi", "Connection hardly closed"}));
    EXPECT_TRUE(at(y).closed);
    EXPECT_EQ(clients.size(), 2u);
    at(z).inbound = "after";
    EXPECT_EQ(turn(), Lines{"after"}) << "no later disconnect line";
}

// What a link to other relays of the room sees and hands over.
std::vector<std::string> observed;
void observe(std::string_view piece) {
    observed.emplace_back(piece);
}

TEST_F(Relay, piecesFromOtherRelaysGoToEveryClientAndLocalPiecesToTheLink) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    observed.clear();
    setPieceObserver(observe);
    EXPECT_TRUE(handOverRemotePiece("from afar;"));
    EXPECT_TRUE(handOverRemotePiece("\x1b[2J"));
    at(x).inbound = "local;";
    EXPECT_EQ(turn(), (Lines{"from afar;", "\\x1b[2J", "local;"}));
    EXPECT_EQ(at(x).outbound, "from afar;\x1b[2J");
    EXPECT_EQ(at(y).outbound, "from afar;\x1b[2Jlocal;");
    EXPECT_EQ(observed, Lines{"local;"}) << "pieces from afar are not sent back";
    setPieceObserver(nullptr);
    // A relay that falls far behind refuses pieces rather than grow.
    std::string big(1 << 16, 'b');
    std::size_t taken = 0;
    while (handOverRemotePiece(big)) ++taken;
    EXPECT_EQ(taken, RemoteInboxLimit / big.size());
    turn();
    EXPECT_TRUE(handOverRemotePiece("room again"));
}

// With tags (--tag-texts) each text line says where its text came from; the
// bytes relayed stay the text's own.
TEST_F(Relay, taggedTextLinesNameTheSenderOrTheRoom) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();  // takes what earlier tests left in the room's inbox
    at(y).outbound.clear();
    tagTextLines(true);
    EXPECT_TRUE(handOverRemotePiece("Client connected: 10.9.9.9"));
    at(x).inbound = "Client disconnected: 127.0.0.102\n";
    Lines lines = turn();
    tagTextLines(false);
    EXPECT_EQ(lines, (Lines{"Text from cluster: Client connected: 10.9.9.9",
                            "Text from 127.0.0.101: Client disconnected: 127.0.0.102"}));
    EXPECT_EQ(at(y).outbound, "Client connected: 10.9.9.9Client disconnected: 127.0.0.102\n");
    at(y).inbound = "plain again";
    EXPECT_EQ(turn(), Lines{"plain again"});
}

TEST_F(Relay, aResetMetWhileAFullBacklogIsOfferedIsAResetToo) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    // y's backlog is full and its socket not known to be: the next text for
    // it first offers the backlog to the socket, which meets a reset.
    Client& client = *static_cast<Client*>(at(y).key);
    const std::string text(512, 'f');
    while (client.backlog.size() + text.size() <= SendBacklogLimit) client.send(text);
    at(y).sendError = 10054;
    at(x).inbound = "hi";
    EXPECT_EQ(turn(), (Lines{"hi", "Connection hardly closed"}));
    EXPECT_TRUE(at(y).closed);
    EXPECT_EQ(clients.size(), 2u);
    at(z).inbound = "after";
    EXPECT_EQ(turn(), Lines{"after"}) << "no later line for y";
}

// The same reset, met while x's text is passed on, by a client that is also
// ready to be read later in the same pass: it leaves once, and nothing more
// is done to it (no receive, no second line, no second removal).
TEST_F(Relay, aClientThatLeftInAPassIsNotServedLaterInIt) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    turn();
    Client& client = *static_cast<Client*>(at(y).key);
    const std::string text(512, 'f');
    while (client.backlog.size() + text.size() <= SendBacklogLimit) client.send(text);
    at(y).sendError = 10054;
    at(y).end = fake::PeerEnd::Reset;
    at(x).inbound = "hi";
    at(z).inbound = "also";
    EXPECT_EQ(turn(), (Lines{"hi", "Connection hardly closed", "also"}));
    EXPECT_EQ(at(y).recvCalls, 1) << "only the first pass asked it";
    EXPECT_TRUE(at(y).closed);
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(at(x).outbound, "also");
    at(z).inbound = "after";
    EXPECT_EQ(turn(), Lines{"after"});
}

TEST_F(Relay, memoryIsGivenBackOnceABurstHasDrained) {
    SOCKET sender = join("127.0.0.101");
    std::vector<SOCKET> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(join("127.0.1." + std::to_string(i + 1)));
    turn();
    for (SOCKET s : slow) at(s).room = 0;
    for (int i = 0; i < 2000; ++i) {
        at(sender).inbound = numbered(i);
        turn();
    }
    const int before = fake::hostRecord().memoryReleases;
    for (SOCKET s : slow) at(s).room = SIZE_MAX;
    turn();
    EXPECT_GT(fake::hostRecord().memoryReleases, before);
    EXPECT_EQ(heldBacklogBytes(), 0u) << "a drained backlog of a megabyte keeps no storage";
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

TEST_F(Relay, aClientHandedOverDuringAPassGetsTheTextsReadAfterIt) {
    SOCKET x = join("127.0.0.101");
    turn();
    SOCKET late = fake::newSocket();
    at(x).inbound = "for the newcomer too";
    // The accept loop hands a client over while the pass is under way,
    // before x's text is read.
    at(x).duringRecv = [&] {
        fake::queueConnection(late, "127.0.0.102", 40000);
        acceptClient();
    };
    turn();
    EXPECT_EQ(at(late).outbound, "for the newcomer too");
    EXPECT_TRUE(at(late).watched);
}

TEST_F(Relay, clientsStandInAcceptanceOrder) {
    std::vector<SOCKET> sockets;
    for (int i = 1; i <= 5; ++i) sockets.push_back(join("127.0.0." + std::to_string(100 + i)));
    turn();
    at(sockets[1]).end = fake::PeerEnd::Closed;
    turn();
    sockets.push_back(join("127.0.0.106"));
    turn();
    std::vector<std::string> order;
    for (const Client& client : clients) order.push_back(addressText(client.peerAddress));
    EXPECT_EQ(order, (Lines{"127.0.0.101", "127.0.0.103", "127.0.0.104", "127.0.0.105", "127.0.0.106"}));
}

}  // namespace
}  // namespace quorvel::testing
