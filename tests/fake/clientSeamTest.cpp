// The client record over fake sockets: what a receive returns and keeps, and
// how the outbound backlog keeps texts whole and in order.

#include "relay/client.h"
#include "tests/fake/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::testing {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

class ClientRecord : public ::testing::Test {
protected:
    void SetUp() override { fake::resetAll(); }

    Client make() {
        s = fake::newSocket();
        Client client(s, Endpoint{});
        attachBacklog(client.backlog, budget);
        return client;
    }
    fake::Socket& socket() { return fake::socketAt(s); }

    SOCKET s = INVALID_SOCKET;
    BacklogBudget budget;
};

TEST_F(ClientRecord, isBuiltNonBlockingWithoutNagleWithABoundedSendBufferAndEmptyFields) {
    Client client = make();
    EXPECT_TRUE(socket().nonBlocking);
    EXPECT_TRUE(socket().noDelay);
    EXPECT_GT(socket().sendBufferSize, 0);
    EXPECT_LE(socket().sendBufferSize, 256 * 1024) << "a stuck reader's socket must not hold megabytes";
    EXPECT_EQ(client.connection.lastError, 0);
    EXPECT_EQ(client.lastMessage, "");
    EXPECT_TRUE(client.connection.nonBlocking);
}

// The client owns its socket: it is closed once, by whoever holds the
// client last, and a moved-from client closes nothing.
TEST_F(ClientRecord, ownsItsSocketAndClosesItOnceWhenDestroyed) {
    std::optional<Client> moved;
    {
        Client client = make();
        moved.emplace(std::move(client));
        EXPECT_FALSE(client.connection.socket.valid());
    }
    EXPECT_EQ(socket().closeCalls, 0) << "the moved-from client closed the socket";
    std::vector<Client> grown;
    grown.push_back(std::move(*moved));
    moved.reset();
    for (int i = 0; i < 10; ++i) grown.push_back(make());  // moves the first one again
    EXPECT_EQ(fake::socketAt(grown.front().connection.socket.handle).closeCalls, 0);
    SOCKET first = grown.front().connection.socket.handle;
    grown.clear();
    EXPECT_EQ(fake::socketAt(first).closeCalls, 1);
}

TEST_F(ClientRecord, aFailedSwitchIsReportedAndTheClientStaysUsable) {
    s = fake::newSocket();
    socket().ioctlError = 10038;
    std::optional<Client> client;
    Lines lines = capturedLines([&] { client.emplace(s, Endpoint{}); });
    EXPECT_EQ(lines, Lines{"ioctlsocket failed with error: 10038"});
    EXPECT_EQ(client->connection.lastError, 10038);
    EXPECT_FALSE(client->connection.nonBlocking);
}

// lastResult holds the latest ioctlsocket or send result: 0 when built, then
// the byte count or SOCKET_ERROR of each send; a receive leaves it alone.
TEST_F(ClientRecord, lastResultFollowsTheSwitchAndEverySend) {
    Client client = make();
    EXPECT_EQ(client.connection.lastResult, 0);
    client.send("thirteen byte");
    client.flush();
    EXPECT_EQ(client.connection.lastResult, 13);
    socket().inbound = "in";
    PieceQueue pieces;
    capturedLines([&] { client.receive(pieces); });
    EXPECT_EQ(client.connection.lastResult, 13);
    socket().room = 0;
    client.send("more");
    client.flush();
    EXPECT_EQ(client.connection.lastResult, SOCKET_ERROR);
    s = fake::newSocket();
    socket().ioctlError = 10045;
    std::optional<Client> blocking;
    capturedLines([&] { blocking.emplace(s, Endpoint{}); });
    EXPECT_EQ(blocking->connection.lastResult, SOCKET_ERROR);
}

struct ReceiveCase {
    const char* title;
    std::string inbound;
    fake::PeerEnd end;
    int recvError;
    std::vector<ReceiveResult> results;
    Lines lines;
    std::string lastMessage;  // after the last receive
    int lastError;
};

class Receive : public ClientRecord, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receive, returnsWritesAndKeeps) {
    const ReceiveCase& c = GetParam();
    Client client = make();
    client.lastMessage = "earlier";
    socket().inbound = c.inbound;
    socket().end = c.end;
    socket().recvError = c.recvError;
    std::vector<ReceiveResult> results;
    PieceQueue pieces;
    Lines lines = capturedLines([&] {
        for (std::size_t i = 0; i < c.results.size(); ++i) results.push_back(client.receive(pieces));
    });
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(client.lastMessage, c.lastMessage);
    EXPECT_EQ(client.connection.lastError, c.lastError);
}

const std::string Bytes512(512, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, Receive,
    ::testing::Values(
        ReceiveCase{"NothingWaiting", "", fake::PeerEnd::Open, 0, {NothingWaiting}, {}, "earlier", 10035},
        ReceiveCase{"Hello", "hello", fake::PeerEnd::Open, 0, {Received, NothingWaiting}, {"hello"}, "hello", 10035},
        ReceiveCase{"ZeroInTheMiddle", "ab\0cd"s, fake::PeerEnd::Open, 0, {Received}, {"ab"}, "ab", 0},
        ReceiveCase{"ZeroFirst", "\0abc"s, fake::PeerEnd::Open, 0, {Received}, {""}, "", 0},
        ReceiveCase{"Exactly512", Bytes512, fake::PeerEnd::Open, 0, {Received, NothingWaiting}, {Bytes512}, Bytes512,
                    10035},
        ReceiveCase{"SevenHundredInTwoPieces", std::string(512, 'a') + std::string(188, 'b'), fake::PeerEnd::Open, 0,
                    {Received, Received}, {std::string(512, 'a'), std::string(188, 'b')}, std::string(188, 'b'), 0},
        ReceiveCase{"OrderlyClose", "", fake::PeerEnd::Closed, 0, {Closed}, {}, "earlier", 0},
        ReceiveCase{"TextThenClose", "bye", fake::PeerEnd::Closed, 0, {Received, Closed}, {"bye"}, "bye", 0},
        // The relay writes a reset's line, once the client's place is free.
        ReceiveCase{"Reset", "", fake::PeerEnd::Reset, 0, {Reset}, {}, "earlier", 10054},
        ReceiveCase{"OtherError", "", fake::PeerEnd::Failing, 10053, {Failed, Failed},
                    {"Recv failed with error: 10053", "Recv failed with error: 10053"}, "earlier", 10053},
        ReceiveCase{"EscapesOnTheConsoleOnly", "\x1b[2J\n", fake::PeerEnd::Open, 0, {Received}, {"\\x1b[2J"},
                    "\x1b[2J\n", 0}),
    [](const ::testing::TestParamInfo<ReceiveCase>& testCase) { return std::string(testCase.param.title); });

TEST_F(ClientRecord, sendQueuesAndTheFlushSendsEveryTextInOneCall) {
    Client client = make();
    EXPECT_EQ(client.send("one "), 0);
    EXPECT_EQ(client.send("two "), 0);
    EXPECT_EQ(client.send(""), 0);
    EXPECT_EQ(client.send("three"), 0);
    EXPECT_EQ(socket().sendCalls, 0);
    EXPECT_EQ(client.flush(), Flushed);
    EXPECT_EQ(socket().outbound, "one two three");
    EXPECT_EQ(socket().sendCalls, 1);
    EXPECT_EQ(client.backlog.size(), 0u);
    EXPECT_FALSE(client.connection.socketFull);
}

TEST_F(ClientRecord, whatTheSocketDoesNotTakeGoesOutLaterInOrder) {
    Client client = make();
    socket().room = 5;
    client.send("hello world");
    EXPECT_EQ(client.flush(), Flushed);
    EXPECT_EQ(socket().outbound, "hello");
    EXPECT_TRUE(client.connection.socketFull);
    client.send(", again");
    socket().room = 0;
    EXPECT_EQ(client.flush(), Flushed);
    socket().room = 4;
    client.flush();
    socket().room = SIZE_MAX;
    client.flush();
    EXPECT_EQ(socket().outbound, "hello world, again");
    EXPECT_EQ(client.backlog.size(), 0u);
    EXPECT_FALSE(client.connection.socketFull);
}

TEST_F(ClientRecord, aTextPastTheLimitIsDroppedWholeAndOneLineMarksTheStartOfTheLosses) {
    Client client = make();
    socket().room = 0;
    client.send("x");
    client.flush();  // the socket is known to be full
    const std::string text(512, 't');
    const std::size_t fitting = (SendBacklogLimit - 1) / text.size();
    Lines lines = capturedLines([&] {
        for (std::size_t i = 0; i < fitting; ++i) ASSERT_EQ(client.send(text), 0);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(client.send(text), 1);
    });
    EXPECT_EQ(lines, (Lines{"Send failed with error: 10035"}));
    EXPECT_EQ(socket().sendCalls, 1) << "no send is tried while the socket is known to be full";
    EXPECT_EQ(client.backlog.size(), 1 + fitting * text.size());
    // The reader reads again: what was queued arrives whole, and once the
    // backlog has drained the next loss is reported again.
    socket().room = SIZE_MAX;
    client.flush();
    EXPECT_EQ(socket().outbound, "x" + std::string(fitting * text.size(), 't'));
    socket().room = 0;
    lines = capturedLines([&] {
        for (std::size_t i = 0; i <= fitting + 1; ++i) client.send(text);
    });
    EXPECT_EQ(lines, (Lines{"Send failed with error: 10035"}));
}

TEST_F(ClientRecord, aFullQueueIsOfferedToASocketNotKnownToBeFullFirst) {
    Client client = make();
    const std::string text(512, 'q');
    for (std::size_t i = 0; i < SendBacklogLimit / text.size(); ++i) client.send(text);
    EXPECT_EQ(socket().sendCalls, 0);
    EXPECT_EQ(client.send(text), 0) << "the socket took what waited, so the text fits";
    EXPECT_EQ(socket().sendCalls, 1);
}

TEST_F(ClientRecord, aSmallTextStillFitsBesideAFullBacklog) {
    Client client = make();
    socket().room = 0;
    std::string big(SendBacklogLimit - 3, 'b');
    EXPECT_EQ(client.send(big), 0);
    client.flush();
    capturedLines([&] { EXPECT_EQ(client.send("abcd"), 1); });
    EXPECT_EQ(client.send("abc"), 0);
    EXPECT_EQ(client.backlog.size(), SendBacklogLimit);
}

struct FailingSendCase {
    const char* title;
    int error;
    FlushResult result;
    Lines lines;
};

class FailingSend : public ClientRecord, public ::testing::WithParamInterface<FailingSendCase> {};

// A failed send drops the backlog and is reported; a reset is left to the
// relay to report, as a reset.
TEST_P(FailingSend, isReportedAndTheBacklogDropped) {
    const FailingSendCase& c = GetParam();
    Client client = make();
    socket().sendError = c.error;
    client.send("lost");
    FlushResult result = Flushed;
    Lines lines = capturedLines([&] { result = client.flush(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(client.backlog.size(), 0u);
    EXPECT_EQ(client.connection.lastError, 0) << "a failed send leaves lastError alone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingSend,
    ::testing::Values(FailingSendCase{"Aborted", 10053, FlushFailed, {"Send failed with error: 10053"}},
                      FailingSendCase{"Shutdown", 10058, FlushFailed, {"Send failed with error: 10058"}},
                      FailingSendCase{"Reset", 10054, PeerReset, {}}),
    [](const ::testing::TestParamInfo<FailingSendCase>& testCase) { return std::string(testCase.param.title); });

TEST_F(ClientRecord, aClientLeftBlockingIsOfferedOneSmallPieceAtATime) {
    s = fake::newSocket();
    socket().ioctlError = 10045;
    std::optional<Client> client;
    capturedLines([&] { client.emplace(s, Endpoint{}); });
    attachBacklog(client->backlog, budget);
    const std::string text(3 * BlockingSendChunk, 'b');
    client->send(text);
    client->flush();
    EXPECT_EQ(socket().sendCalls, 1);
    EXPECT_EQ(socket().outbound.size(), static_cast<std::size_t>(BlockingSendChunk));
    client->flush();
    client->flush();
    EXPECT_EQ(socket().outbound, text);
}

TEST_F(ClientRecord, aLongBacklogDrainedInSmallStepsKeepsItsOrder) {
    Client client = make();
    socket().room = 0;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        std::string text = std::to_string(i) + ";";
        expected += text;
        client.send(text);
        if (i % 7 == 0) {
            socket().room = 3;
            client.flush();
            socket().room = 0;
        }
    }
    socket().room = SIZE_MAX;
    client.flush();
    EXPECT_EQ(socket().outbound, expected);
}

}  // namespace
}  // namespace quorvel::testing
