// The relay pass over fake sockets: who gets which text in which order,
// removals, failures, the backlog and the watch.

#include "console/addressText.h"
#include "console/textLine.h"
#include "relay/clientList.h"
#include "relay/relayLoop.h"
#include "server/acceptLoop.h"
#include "server/options.h"
#include "tests/fake/fakePlatform.h"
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

// QUORVEL_SEAM_SEND_THREADS runs the suite again with that many send
// threads, every pass shared with them however few its readers, so that
// every rule of the pass holds with the sends shared too.
int sendThreadsOfThisRun() {
    const char* count = std::getenv("QUORVEL_SEAM_SEND_THREADS");
    return count != nullptr ? std::atoi(count) : 0;
}

// A client accepted from the address, as the accept loop registers it.
SOCKET acceptFrom(Acceptor& acceptor, const std::string& address) {
    SOCKET s = fake::newSocket();
    fake::queueConnection(s, address, 40000);
    capturedLines([&] { acceptClient(acceptor); });
    return s;
}

// One turn of the relay: a pass over what is waiting; the lines it wrote.
Lines passOf(RelayLoop& relay) {
    return capturedLines([&] { relayTurn(relay, 0); });
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetAll();
        ASSERT_TRUE(startSendThreads(relay, sendThreadsOfThisRun()));
        relay.sharedPassReaders = 1;
    }

    SOCKET join(const std::string& address) { return acceptFrom(acceptor, address); }
    Lines turn() { return passOf(relay); }
    fake::Socket& at(SOCKET s) { return fake::socketAt(s); }

    RelayLoop relay;
    ClientCounts counts;
    Listener listener;
    Acceptor acceptor{listener, relay, counts};
    std::list<Client>& clients = relay.clients;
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
    EXPECT_EQ(turn(), (Lines{"Client connected: 127.0.0.101", "anyone?"}));
    EXPECT_EQ(at(x).outbound, "");
}

TEST_F(Relay, textsOfOnePassGoOutInListOrderWithOneSendPerRecipient) {
    // Sockets made in another order than the clients were accepted.
    SOCKET zSocket = fake::newSocket(), ySocket = fake::newSocket(), xSocket = fake::newSocket();
    for (auto [s, address] : {std::pair{xSocket, "127.0.0.101"}, {ySocket, "127.0.0.102"}, {zSocket, "127.0.0.103"}}) {
        fake::queueConnection(s, address, 40000);
        capturedLines([&] { acceptClient(acceptor); });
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

// A receive that keeps failing is not reported for ever: after eight in a
// row the client leaves, with its disconnect line, and its socket is closed;
// a failure between receives that work starts the count again.
TEST_F(Relay, aClientWhoseReceivesKeepFailingLeavesAfterEightInARow) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(y).end = fake::PeerEnd::Failing;
    at(y).recvError = 10060;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(turn(), Lines{"Recv failed with error: 10060"}) << i;
    // It recovers once: the count starts again.
    at(y).end = fake::PeerEnd::Open;
    at(y).inbound = "back";
    EXPECT_EQ(turn(), Lines{"back"});
    at(y).end = fake::PeerEnd::Failing;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(turn(), Lines{"Recv failed with error: 10060"}) << i;
    EXPECT_EQ(turn(), (Lines{"Recv failed with error: 10060", "Client disconnected: 127.0.0.102"}));
    EXPECT_EQ(at(y).closeCalls, 1);
    EXPECT_EQ(clients.size(), 1u);
    at(x).inbound = "alone";
    EXPECT_EQ(turn(), Lines{"alone"});
}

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

// Readers that do not keep up, of three kinds, beside readers that do: the
// ones that keep up get every text whatever the others do and whoever
// joined first; the others get whole texts in order, lose what their limits
// refuse with one line per run of losses, and all backlogs stay within
// their bound.
enum class Behind { TakesSomeThenNothing, TakesALittleEachPass, TakesALotThenStops };
enum class JoinOrder { TheyFirst, KeepingUpFirst, Between };

struct BehindCase {
    const char* title;
    Behind kind;
    JoinOrder order;
};

class ReadersBehind : public Relay, public ::testing::WithParamInterface<BehindCase> {
protected:
    static constexpr int Senders = 8;
    static constexpr int KeepingUp = 2;
    static constexpr int Others = 150;

    void SetUp() override {
        Relay::SetUp();
        for (int i = 0; i < Senders; ++i) senders.push_back(join("127.0.0." + std::to_string(101 + i)));
        const JoinOrder order = GetParam().order;
        auto joinBehind = [&](int i) { behind.push_back(join("127.0.1." + std::to_string(i + 1))); };
        auto joinKeepingUp = [&](int i) { keepingUp.push_back(join("127.0.2." + std::to_string(i + 1))); };
        if (order == JoinOrder::TheyFirst) {
            for (int i = 0; i < Others; ++i) joinBehind(i);
            for (int i = 0; i < KeepingUp; ++i) joinKeepingUp(i);
        } else if (order == JoinOrder::KeepingUpFirst) {
            for (int i = 0; i < KeepingUp; ++i) joinKeepingUp(i);
            for (int i = 0; i < Others; ++i) joinBehind(i);
        } else {
            for (int i = 0; i < Others; ++i) {
                joinBehind(i);
                if (i == Others / 2) joinKeepingUp(0);
            }
            joinKeepingUp(1);
        }
        for (SOCKET s : behind) at(s).room = firstRoom();
        turn();
    }

    std::size_t firstRoom() const {
        switch (GetParam().kind) {
        case Behind::TakesSomeThenNothing: return 8 * 1024;
        case Behind::TakesALittleEachPass: return 0;
        case Behind::TakesALotThenStops: return 256 * 1024;
        }
        return 0;
    }

    // One pass: each sender's next text, a millisecond on the clock, and
    // what the slow readers take meanwhile.
    Lines pass() {
        for (SOCKET s : senders) {
            at(s).inbound = numbered(sequence++);
            sent += at(s).inbound;
        }
        if (GetParam().kind == Behind::TakesALittleEachPass) {
            for (SOCKET s : behind) at(s).room = std::min(at(s).room, SIZE_MAX - 300) + 300;
        }
        fake::advanceClock(std::chrono::milliseconds(1));
        Lines lines = turn();
        EXPECT_LE(relay.backlogBudget.held, TotalBacklogLimit);
        lines.erase(lines.begin(), lines.begin() + Senders);
        return lines;
    }

    std::vector<SOCKET> senders, keepingUp, behind;
    std::string sent;
    int sequence = 0;
};

TEST_P(ReadersBehind, costThoseThatKeepUpNothing) {
    // Far more than all backlogs may hold: each of the others is due more
    // than its limit.
    Lines lines;
    while (sent.size() < 2 * SendBacklogLimit) {
        Lines more = pass();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    for (SOCKET s : keepingUp) {
        EXPECT_TRUE(at(s).outbound == sent) << at(s).outbound.size() << " of " << sent.size() << " bytes";
    }
    EXPECT_LE(lines.size(), static_cast<std::size_t>(Others)) << "one line per run of losses";
    for (const std::string& line : lines) EXPECT_EQ(line, "Send failed with error: 10035");
    // They read everything now: whole texts, in order, and they are served
    // again: the texts of the next pass reach them.
    for (SOCKET s : behind) at(s).room = SIZE_MAX;
    turn();
    for (SOCKET s : behind) at(s).room = SIZE_MAX;
    pass();
    for (SOCKET s : behind) {
        std::vector<int> got = sequencesIn(at(s).outbound);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(at(s).outbound.size() % numbered(0).size(), 0u);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0);
        EXPECT_EQ(got.back(), sequence - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadersBehind,
    ::testing::Values(BehindCase{"StuckFirst", Behind::TakesSomeThenNothing, JoinOrder::TheyFirst},
                      BehindCase{"StuckLast", Behind::TakesSomeThenNothing, JoinOrder::KeepingUpFirst},
                      BehindCase{"StuckAround", Behind::TakesSomeThenNothing, JoinOrder::Between},
                      BehindCase{"SlowFirst", Behind::TakesALittleEachPass, JoinOrder::TheyFirst},
                      BehindCase{"SlowAround", Behind::TakesALittleEachPass, JoinOrder::Between},
                      BehindCase{"StoppedFirst", Behind::TakesALotThenStops, JoinOrder::TheyFirst},
                      BehindCase{"StoppedLast", Behind::TakesALotThenStops, JoinOrder::KeepingUpFirst}),
    [](const ::testing::TestParamInfo<BehindCase>& c) { return std::string(c.param.title); });

// Readers that took all they could while memory was plentiful and then take
// nothing give up what they hold above their share once more readers fall
// behind, so that the reserve is never theirs; a reader falling behind
// later still finds room for its first texts.
TEST_F(Relay, readersThatTakeNothingGiveUpWhatTheyHoldAboveTheirShare) {
    std::vector<SOCKET> senders, early, late;
    for (int i = 0; i < 8; ++i) senders.push_back(join("127.0.0." + std::to_string(101 + i)));
    SOCKET healthy = join("127.0.0.120");
    for (int i = 0; i < 20; ++i) early.push_back(join("127.0.1." + std::to_string(i + 1)));
    for (SOCKET s : early) at(s).room = 8 * 1024;
    turn();
    std::string sent;
    int sequence = 0;
    Lines lines;
    auto pass = [&] {
        for (SOCKET s : senders) {
            at(s).inbound = numbered(sequence++);
            sent += at(s).inbound;
        }
        fake::advanceClock(std::chrono::milliseconds(1));
        for (const std::string& line : turn()) {
            if (line.rfind("Send failed", 0) == 0) lines.push_back(line);
        }
        ASSERT_LE(relay.backlogBudget.held, TotalBacklogLimit);
    };
    auto backlogOf = [&](SOCKET s) -> const Backlog& { return static_cast<Client*>(at(s).key)->backlog; };
    while (backlogOf(early.back()).size() < SendBacklogLimit - 8 * 1024) pass();
    ASSERT_LT(relay.backlogBudget.held, ShortOfMemoryAbove) << "memory was plentiful while they grew";
    for (int i = 0; i < 150; ++i) late.push_back(join("127.0.2." + std::to_string(i + 1)));
    for (SOCKET s : late) at(s).room = 8 * 1024;
    for (int i = 0; i < 400; ++i) pass();
    const std::size_t share = fairShare(relay.backlogBudget);
    for (SOCKET s : early) EXPECT_LE(heldBy(backlogOf(s)), share);
    EXPECT_LE(relay.backlogBudget.held, SharedBacklogPart);
    EXPECT_LE(lines.size(), early.size() + late.size()) << "one line per run of losses";
    EXPECT_TRUE(at(healthy).outbound == sent);
    // A newcomer whose socket is full at once: its first texts wait for it.
    SOCKET newcomer = join("127.0.3.1");
    at(newcomer).room = 0;
    pass();
    pass();
    at(newcomer).room = SIZE_MAX;
    pass();
    EXPECT_GE(sequencesIn(at(newcomer).outbound).size(), 3u * senders.size());
    EXPECT_EQ(sequencesIn(at(newcomer).outbound).back(), sequence - 1);
    // What the early ones kept is their oldest texts, whole and in order.
    for (SOCKET s : early) at(s).room = SIZE_MAX;
    turn();
    for (SOCKET s : early) {
        std::vector<int> got = sequencesIn(at(s).outbound);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0);
    }
}

// One pastes four megabytes past two hundred paused readers; two who join
// meanwhile get every text of each other and of the paste after they came.
TEST_F(Relay, aPasteBesidePausedReadersSilencesNoOne) {
    SOCKET paster = join("127.0.0.101");
    std::vector<SOCKET> paused;
    for (int i = 0; i < 200; ++i) {
        paused.push_back(join("127.0.1." + std::to_string(i + 1)));
        at(paused.back()).room = 4096;
    }
    turn();
    const std::string paste = std::string(4 << 20, 'p');
    at(paster).inbound = paste;
    for (int i = 0; i < 4000; ++i) {
        fake::advanceClock(std::chrono::milliseconds(1));
        turn();
    }
    SOCKET a = join("127.0.0.121"), b = join("127.0.0.122");
    std::string fromA, fromB;
    for (int i = 0; !at(paster).inbound.empty() || i < 10; ++i) {
        std::string textA = "a" + std::to_string(i) + ";", textB = "b" + std::to_string(i) + ";";
        at(a).inbound = textA;
        at(b).inbound = textB;
        fromA += textA;
        fromB += textB;
        fake::advanceClock(std::chrono::milliseconds(1));
        turn();
    }
    auto without = [](const std::string& bytes, char dropped) {
        std::string kept;
        for (char c : bytes) if (c != dropped) kept.push_back(c);
        return kept;
    };
    EXPECT_EQ(without(at(a).outbound, 'p'), fromB);
    EXPECT_EQ(without(at(b).outbound, 'p'), fromA);
    std::size_t pasteToA = at(a).outbound.size() - fromB.size();
    EXPECT_EQ(pasteToA, at(b).outbound.size() - fromA.size());
    EXPECT_GT(pasteToA, 0u);
    EXPECT_EQ(pasteToA % ReceiveBufferSize, 0u) << "whole pieces of the paste";
    EXPECT_LE(relay.backlogBudget.held, TotalBacklogLimit);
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

// The pieces the room link's outbox holds, one by one.
Lines outboxOf(RoomLink& room) {
    std::lock_guard<std::mutex> guard(room.lock);
    Lines pieces;
    for (std::size_t i = 0; i < pieceCount(room.outbound); ++i) pieces.emplace_back(pieceAt(room.outbound, i));
    room.outbound = PieceQueue{};
    return pieces;
}

// The link to other relays is a member of the room: what it brings reaches
// every client, and what every client sends reaches it, never its own back.
TEST_F(Relay, theRoomsLinkIsAMemberOfTheRoom) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    joinRoomLink(relay);
    EXPECT_TRUE(handOverRemotePiece(relay.roomLink, "from afar;"));
    EXPECT_TRUE(handOverRemotePiece(relay.roomLink, "\x1b[2J"));
    at(x).inbound = "local;";
    EXPECT_EQ(turn(), (Lines{"from afar;", "\\x1b[2J", "local;"}));
    EXPECT_EQ(at(x).outbound, "from afar;\x1b[2J");
    EXPECT_EQ(at(y).outbound, "from afar;\x1b[2Jlocal;");
    EXPECT_EQ(outboxOf(relay.roomLink), Lines{"local;"}) << "pieces from afar are not sent back";
    // A relay that falls far behind refuses pieces rather than grow: its
    // inbox's storage, the list of where pieces end included, stays within
    // the bound.
    std::string big(1 << 16, 'b');
    std::size_t taken = 0;
    while (handOverRemotePiece(relay.roomLink, big)) ++taken;
    EXPECT_GE(taken, RemoteInboxLimit / big.size() - 1);
    EXPECT_LE(inboxStorage(relay.roomLink), RemoteInboxLimit);
    turn();
    EXPECT_TRUE(handOverRemotePiece(relay.roomLink, "room again"));
}

// The note on a crowded room: said once, on standard error, in the pass
// that takes in the client past its size; the link to other relays is no
// client of the room.
TEST_F(Relay, aRoomPastItsNoteSizeSaysSoOnceOnStandardError) {
    relay.crowdNote = CrowdNote{3, "quorvel: a crowd"};
    joinRoomLink(relay);
    auto noted = [&] {
        ::testing::internal::CaptureStderr();
        turn();
        return ::testing::internal::GetCapturedStderr();
    };
    for (int i = 1; i <= 3; ++i) join("127.0.0." + std::to_string(i));
    EXPECT_EQ(noted(), "");
    join("127.0.0.4");
    EXPECT_EQ(noted(), "quorvel: a crowd\n");
    join("127.0.0.5");
    EXPECT_EQ(noted(), "");
    at(join("127.0.0.6")).end = fake::PeerEnd::Closed;
    EXPECT_EQ(noted(), "") << "said once, however the room comes and goes";
}

// The relay says it when the operator gave no --send-threads, not when
// any number was given, 0 too.
TEST(CrowdNote, isTheServersWordOnSendThreadsUnlessTheyWereGiven) {
    Options options;
    const CrowdNote note = crowdNoteFor(options);
    EXPECT_EQ(note.above, 1000u);
    EXPECT_EQ(note.line,
              "quorvel: the room has passed 1000 clients; --send-threads 8 shares their sends (see 'quorvel --help')");
    for (const char* count : {"0", "8"}) {
        char program[] = "quorvel", option[] = "--send-threads";
        std::string value = count;
        char* argv[] = {program, option, value.data(), nullptr};
        CommandLine line = parseCommandLine(3, argv);
        ASSERT_TRUE(line.run) << count;
        EXPECT_EQ(crowdNoteFor(line.options).above, 0u) << count;
    }
}

// A flood from the room takes its turn: a pass takes a bounded share of it,
// and the relay's own clients are read every pass meanwhile; what the inbox
// cannot hold it refuses, so the link counts it as missed.
TEST_F(Relay, aFloodFromTheRoomWaitsItsTurn) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    joinRoomLink(relay);
    turn();
    std::size_t handed = 0;
    while (handed < 20000 && handOverRemotePiece(relay.roomLink, "f")) ++handed;
    at(x).inbound = "local while flooded";
    Lines lines = turn();
    EXPECT_EQ(lines.size(), RemotePiecesPerPass + 1) << "a share of the flood and the local text";
    EXPECT_EQ(lines.back(), "local while flooded");
    EXPECT_EQ(at(y).outbound.find("local while flooded"), RemotePiecesPerPass);
    // The rest comes in the next passes, without any socket saying so.
    std::size_t passes = 1;
    while (remotePiecesWaiting(relay.roomLink) && passes < 1000) {
        turn();
        ++passes;
    }
    EXPECT_EQ(passes, (handed + RemotePiecesPerPass - 1) / RemotePiecesPerPass);
    EXPECT_EQ(at(y).outbound.size(), handed + 19);
}

// With tags (--tag-texts) each text line says where its text came from; the
// bytes relayed stay the text's own.
TEST_F(Relay, taggedTextLinesNameTheSenderOrTheRoom) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    joinRoomLink(relay);
    tagTextLines(true);
    EXPECT_TRUE(handOverRemotePiece(relay.roomLink, "Client connected: 10.9.9.9"));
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

// A client reset, with a full backlog, readable in the same pass in which
// another's text is due to it: it leaves once, and nothing more is done to
// it (no send, no second line, no second removal).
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
    EXPECT_EQ(at(y).sendCalls, 0) << "nothing is sent to a client that has left";
    EXPECT_EQ(at(y).closeCalls, 1);
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(at(x).outbound, "also");
    at(z).inbound = "after";
    EXPECT_EQ(turn(), Lines{"after"});
}

// A socket the watch cannot take could never be served: one line, and the
// client is removed and its socket closed, once; the others go on.
TEST_F(Relay, aClientTheWatchRefusesIsReportedAndRemoved) {
    SOCKET x = join("127.0.0.101");
    SOCKET refused = fake::newSocket();
    at(refused).watchError = 10055;
    fake::queueConnection(refused, "127.0.0.102", 40000);
    capturedLines([&] { acceptClient(acceptor); });
    SOCKET z = join("127.0.0.103");
    at(x).inbound = "hi";
    EXPECT_EQ(turn(), (Lines{"Client connected: 127.0.0.101", "Client connected: 127.0.0.102",
                             "Watch failed with error: 10055", "Client connected: 127.0.0.103", "hi"}));
    EXPECT_EQ(at(refused).closeCalls, 1);
    EXPECT_EQ(at(refused).outbound, "");
    EXPECT_EQ(at(z).outbound, "hi");
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(turn(), Lines{});
}

TEST_F(Relay, aClientWhoseSendsTheWatchRefusesToFollowIsRemoved) {
    SOCKET x = join("127.0.0.101"), y = join("127.0.0.102");
    turn();
    at(y).room = 3;
    at(y).watchError = 10055;
    at(x).inbound = "more than three";
    EXPECT_EQ(turn(), (Lines{"more than three", "Watch failed with error: 10055"}));
    EXPECT_EQ(at(y).closeCalls, 1);
    EXPECT_EQ(clients.size(), 1u);
}

// Six readers whose sockets take nothing, past whom a sender's 2,000 texts
// of 500 bytes went: a megabyte in each one's backlog.
std::vector<SOCKET> readersHoldingABurst(Acceptor& acceptor, RelayLoop& relay) {
    SOCKET sender = acceptFrom(acceptor, "127.0.0.101");
    std::vector<SOCKET> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(acceptFrom(acceptor, "127.0.1." + std::to_string(i + 1)));
    passOf(relay);
    for (SOCKET s : slow) fake::socketAt(s).room = 0;
    for (int i = 0; i < 2000; ++i) {
        fake::socketAt(sender).inbound = numbered(i);
        passOf(relay);
    }
    return slow;
}

TEST_F(Relay, memoryIsGivenBackOnceABurstHasDrained) {
    const std::vector<SOCKET> slow = readersHoldingABurst(acceptor, relay);
    const int before = fake::hostRecord().memoryReleases;
    for (SOCKET s : slow) at(s).room = SIZE_MAX;
    turn();
    EXPECT_GT(fake::hostRecord().memoryReleases, before);
    EXPECT_EQ(relay.backlogBudget.held, 0u) << "a drained backlog of a megabyte keeps no storage";
}

// A burst that drains in two steps gives its memory back in both: the
// second step frees too little for the first rule, and a second look a
// little later gives it back.
TEST_F(Relay, memoryIsGivenBackAgainAsTheRestOfABurstDrains) {
    const std::vector<SOCKET> slow = readersHoldingABurst(acceptor, relay);
    const int before = fake::hostRecord().memoryReleases;
    for (int i = 0; i < 4; ++i) at(slow[static_cast<std::size_t>(i)]).room = SIZE_MAX;
    turn();
    const int afterFirst = fake::hostRecord().memoryReleases;
    EXPECT_GT(afterFirst, before);
    for (SOCKET s : slow) at(s).room = SIZE_MAX;
    turn();
    EXPECT_EQ(fake::hostRecord().memoryReleases, afterFirst) << "too little freed for the first rule";
    fake::advanceClock(std::chrono::seconds(3));
    turn();
    EXPECT_GT(fake::hostRecord().memoryReleases, afterFirst) << "the second look gave nothing back";
}

TEST_F(Relay, aClientLeftBlockingIsOnlyServedWhenItsSocketIsReady) {
    SOCKET x = join("127.0.0.101");
    SOCKET blocking = fake::newSocket();
    at(blocking).ioctlError = 10022;
    fake::queueConnection(blocking, "127.0.0.102", 40000);
    capturedLines([&] { acceptClient(acceptor); });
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
    capturedLines([&] { acceptClient(acceptor); });
    EXPECT_EQ(turn(), (Lines{"Client connected: 127.0.0.101", "Client connected: 127.0.0.102", "early"}));
    EXPECT_EQ(at(x).outbound, "early");
}

// A client handed over while a pass is under way joins at the start of the
// next one, where its connect line is written: it gets no text that the
// console showed before that line, and every text after it.
TEST_F(Relay, aClientHandedOverDuringAPassJoinsAtTheNextPassWithItsLine) {
    SOCKET x = join("127.0.0.101");
    turn();
    SOCKET late = fake::newSocket();
    at(x).inbound = "before the newcomer";
    // The accept loop hands a client over while the pass is under way,
    // before x's text is read.
    at(x).duringRecv = [&] {
        at(x).duringRecv = nullptr;
        fake::queueConnection(late, "127.0.0.102", 40000);
        acceptClient(acceptor);
    };
    EXPECT_EQ(turn(), Lines{"before the newcomer"});
    at(x).inbound = "for the newcomer";
    EXPECT_EQ(turn(), (Lines{"Client connected: 127.0.0.102", "for the newcomer"}));
    EXPECT_EQ(at(late).outbound, "for the newcomer");
    EXPECT_TRUE(at(late).watched);
}

// A place among the limits is free before the line that says its client
// has gone: a client that comes while the rest of that pass is under way is
// let in.
TEST_F(Relay, aPlaceIsFreeBeforeTheLineOfItsClientsEnd) {
    counts.limits = {2, 0};
    relay.counts = &counts;
    for (fake::PeerEnd end : {fake::PeerEnd::Closed, fake::PeerEnd::Reset}) {
        SOCKET leaving = join("127.0.0.101"), staying = join("127.0.0.102");
        turn();
        at(leaving).end = end;
        at(staying).inbound = "after the line";
        AcceptOutcome comer = Refused;
        at(staying).duringRecv = [&] {
            at(staying).duringRecv = nullptr;
            fake::queueConnection(fake::newSocket(), "127.0.0.103", 40000);
            comer = acceptClient(acceptor);
        };
        Lines lines = turn();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(comer, Registered) << lines.front();
        // Everyone leaves for the next round.
        turn();
        for (Client& client : clients) fake::socketAt(client.connection.socket.handle).end = fake::PeerEnd::Closed;
        turn();
        ASSERT_EQ(counts.clientCount, 0);
    }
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

// Two relay loops in one process are two rooms: each has its own clients,
// watch, budget and arrivals, and a text never crosses from one to the other.
TEST(TwoRelayLoops, areTwoRoomsApart) {
    fake::resetAll();
    struct Room {
        RelayLoop relay;
        ClientCounts counts;
        Listener listener;
        Acceptor acceptor{listener, relay, counts};
        SOCKET join(const std::string& address) { return acceptFrom(acceptor, address); }
        Lines turn() { return passOf(relay); }
    };
    Room first, second;
    SOCKET a = first.join("127.0.0.101"), b = first.join("127.0.0.102");
    SOCKET c = second.join("127.0.0.103"), d = second.join("127.0.0.104");
    first.turn();
    second.turn();
    fake::socketAt(a).inbound = "in the first room";
    fake::socketAt(c).inbound = "in the second";
    EXPECT_EQ(first.turn(), Lines{"in the first room"});
    EXPECT_EQ(second.turn(), Lines{"in the second"});
    EXPECT_EQ(fake::socketAt(b).outbound, "in the first room");
    EXPECT_EQ(fake::socketAt(d).outbound, "in the second");
    EXPECT_EQ(fake::socketAt(c).outbound, "");
    EXPECT_EQ(first.relay.clients.size(), 2u);
    EXPECT_EQ(second.relay.clients.size(), 2u);
}

}  // namespace
}  // namespace quorvel::testing
