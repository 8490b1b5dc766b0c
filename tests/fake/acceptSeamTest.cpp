// The accept loop's turn over fake sockets, and the pacing of its retries.

#include "console/addressText.h"
#include "platform/process.h"
#include "relay/admission.h"
#include "relay/clientList.h"
#include "server/acceptLoop.h"
#include "tests/fake/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

namespace quorvel::testing {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

class Accept : public ::testing::Test {
protected:
    void SetUp() override { fake::resetAll(); }
    // The lines of the relay's next pass, which takes the clients handed
    // over into the room and writes their connect lines.
    Lines joined() {
        return capturedLines([&] { relayTurn(relay, 0); });
    }
    // The clients handed over, as the next relay pass takes them in.
    std::list<Client>& registered() {
        std::lock_guard<std::mutex> lock(relay.clientListLock);
        takeInArrivals(relay);
        return relay.clients;
    }

    RelayLoop relay;
    ClientCounts counts;
    Listener listener;
    Acceptor acceptor{listener, relay, counts};
    std::list<Client>& clients = relay.clients;
};

// The accept loop hands the client over; the relay writes its connect line
// as it takes it into the room.
TEST_F(Accept, registersTheClientAndTheRelayReportsItsAddressWithoutPort) {
    SOCKET s = fake::newSocket();
    fake::queueConnection(s, "192.168.1.33", 51234);
    AcceptOutcome outcome = AcceptFailed;
    Lines lines = capturedLines([&] { outcome = acceptClient(acceptor); });
    EXPECT_EQ(outcome, Registered);
    EXPECT_EQ(lines, Lines{});
    EXPECT_EQ(joined(), Lines{"Client connected: 192.168.1.33"});
    ASSERT_EQ(registered().size(), 1u);
    EXPECT_EQ(clients.back().connection.socket.handle, s);
    EXPECT_EQ(clients.back().peerAddress.port, 51234);
    EXPECT_TRUE(fake::socketAt(s).nonBlocking);
}

// The peer as the line shows it: an IPv6 one in its standard text, an IPv4
// one that came to a dual-stack socket as dotted IPv4.
TEST_F(Accept, showsAPeerOfEitherFamilyInItsStandardText) {
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:0:0:0:0:0:31", "Client connected: 2001:db8::31"},
        {"::ffff:127.0.0.9", "Client connected: 127.0.0.9"},
        {"::1", "Client connected: ::1"},
    };
    for (auto [peer, line] : cases) {
        fake::queueConnection(fake::newSocket(), peer, 40000);
        capturedLines([&] { acceptClient(acceptor); });
        EXPECT_EQ(joined(), Lines{line});
    }
    EXPECT_EQ(registered().front().peerAddress.family, AddressFamily::IPv6);
    EXPECT_EQ(std::next(registered().begin())->peerAddress.family, AddressFamily::IPv4);
}

TEST_F(Accept, aFailedAcceptIsReportedAndRegistersNothing) {
    fake::queueAcceptFailure(10024);
    AcceptOutcome outcome = Registered;
    Lines lines = capturedLines([&] { outcome = acceptClient(acceptor); });
    EXPECT_EQ(outcome, AcceptFailed);
    EXPECT_EQ(lines, Lines{"Accept failed with error: 10024"});
    EXPECT_TRUE(registered().empty());
}

TEST_F(Accept, aClientWhoseSwitchFailedIsRegisteredAnyway) {
    SOCKET s = fake::newSocket();
    fake::socketAt(s).ioctlError = 10045;
    fake::queueConnection(s, "127.0.0.9", 40000);
    Lines lines = capturedLines([&] { acceptClient(acceptor); });
    EXPECT_EQ(lines, (Lines{"ioctlsocket failed with error: 10045"}));
    EXPECT_EQ(joined(), (Lines{"Client connected: 127.0.0.9"}));
    EXPECT_EQ(registered().size(), 1u);
}

TEST_F(Accept, threeClientsStandInTheOrderTheyCame) {
    for (const char* address : {"127.0.0.3", "127.0.0.1", "127.0.0.2"}) {
        fake::queueConnection(fake::newSocket(), address, 40000);
    }
    capturedLines([&] {
        for (int i = 0; i < 3; ++i) acceptClient(acceptor);
    });
    EXPECT_EQ(joined(), (Lines{"Client connected: 127.0.0.3", "Client connected: 127.0.0.1", "Client connected: 127.0.0.2"}));
    std::vector<std::uint64_t> order;
    for (const Client& client : registered()) order.push_back(client.pass.acceptOrder);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(Accept, neverWaitsForAPassToEnd) {
    fake::queueConnection(fake::newSocket(), "127.0.0.5", 40000);
    fake::queueConnection(fake::newSocket(), "127.0.0.6", 40000);
    std::future<void> accepting;
    {
        // A pass under way holds the list.
        std::lock_guard<std::mutex> pass(relay.clientListLock);
        accepting = std::async(std::launch::async, [&] {
            capturedLines([&] {
                acceptClient(acceptor);
                acceptClient(acceptor);
            });
        });
        EXPECT_EQ(accepting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    accepting.get();
    std::vector<std::string> order;
    for (const Client& client : registered()) order.push_back(addressText(client.peerAddress));
    EXPECT_EQ(order, (Lines{"127.0.0.5", "127.0.0.6"}));
}

TEST_F(Accept, aClientOverALimitIsClosedOnceAndNeverRegistered) {
    counts.limits = {0, 1};
    SOCKET first = fake::newSocket(), second = fake::newSocket();
    fake::queueConnection(first, "127.0.0.5", 40000);
    fake::queueConnection(second, "127.0.0.5", 40001);
    Lines lines = capturedLines([&] {
        acceptClient(acceptor);
        acceptClient(acceptor);
    });
    EXPECT_EQ(lines, (Lines{"Client refused, too many from its address: 127.0.0.5"}));
    EXPECT_EQ(fake::socketAt(second).closeCalls, 1);
    EXPECT_EQ(fake::socketAt(first).closeCalls, 0);
    EXPECT_EQ(registered().size(), 1u);
}

// A host that keeps knocking past its limit: each knock is one accept and
// one close, never a wait, and its lines are bounded: one per address a
// second, ten a second in all, the rest counted.
TEST_F(Accept, refusalsCostNoWaitAndTheirLinesAreBounded) {
    counts.limits = {0, 1};
    fake::queueConnection(fake::newSocket(), "127.0.0.5", 40000);
    capturedLines([&] { acceptClient(acceptor); });
    std::vector<SOCKET> knocks;
    for (int i = 0; i < 30; ++i) {
        knocks.push_back(fake::newSocket());
        fake::queueConnection(knocks.back(), "127.0.0.5", 40001);
    }
    std::vector<AcceptOutcome> outcomes;
    Lines lines = capturedLines([&] {
        for (int i = 0; i < 30; ++i) outcomes.push_back(acceptClient(acceptor));
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Refused), 30);
    EXPECT_EQ(lines, Lines{"Client refused, too many from its address: 127.0.0.5"});
    for (SOCKET s : knocks) {
        EXPECT_EQ(fake::socketAt(s).closeCalls, 1);
        EXPECT_TRUE(fake::socketAt(s).resetOnClose) << "a refusal leaves nothing lingering";
    }
    // A second on, the count has its line, and the address a line again.
    fake::advanceClock(std::chrono::seconds(1));
    fake::queueConnection(fake::newSocket(), "127.0.0.5", 40002);
    EXPECT_EQ(capturedLines([&] { acceptClient(acceptor); }),
              (Lines{"Client refusals not shown: 29", "Client refused, too many from its address: 127.0.0.5"}));
    // Many addresses at once: ten lines, then counted.
    counts.limits = {1, 0};
    fake::advanceClock(std::chrono::seconds(1));
    lines = capturedLines([&] {
        for (int i = 0; i < 25; ++i) {
            fake::queueConnection(fake::newSocket(), "127.0.1." + std::to_string(i + 1), 40000);
            acceptClient(acceptor);
        }
    });
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(BoundedLinesPerSecond));
    fake::advanceClock(std::chrono::seconds(1));
    EXPECT_EQ(capturedLines([&] { writeUnshownCount(acceptor.refusals, steadyNow()); }),
              Lines{"Client refusals not shown: 15"});
    EXPECT_EQ(registered().size(), 1u);
}

// Not allowed: closed at once, never registered, and no place taken, so
// that a host kept out cannot fill the limits either; its lines are bounded
// as every refusal's are.
TEST_F(Accept, aClientNotAllowedIsClosedAtOnceAndTakesNoPlace) {
    counts.limits = {1, 1};
    std::string whyNot;
    ASSERT_TRUE(addAccessEntry(acceptor.access.allowed, "127.0.0.5", whyNot));
    ASSERT_TRUE(addAccessEntry(acceptor.access.denied, "2001:db8::/32", whyNot));
    acceptor.access.allowListed = true;
    std::vector<SOCKET> knocks;
    for (const char* address : {"127.0.0.6", "127.0.0.6", "2001:db8::31", "::ffff:127.0.0.6"}) {
        knocks.push_back(fake::newSocket());
        fake::queueConnection(knocks.back(), address, 40000);
    }
    SOCKET allowed = fake::newSocket();
    fake::queueConnection(allowed, "127.0.0.5", 40000);
    std::vector<AcceptOutcome> outcomes;
    Lines lines = capturedLines([&] {
        for (int i = 0; i < 5; ++i) outcomes.push_back(acceptClient(acceptor));
    });
    EXPECT_EQ(outcomes, (std::vector<AcceptOutcome>{Refused, Refused, Refused, Refused, Registered}));
    EXPECT_EQ(lines, (Lines{"Client refused, not allowed: 127.0.0.6", "Client refused, not allowed: 2001:db8::31"}));
    for (SOCKET s : knocks) {
        EXPECT_EQ(fake::socketAt(s).closeCalls, 1);
        EXPECT_TRUE(fake::socketAt(s).resetOnClose) << "a refusal leaves nothing lingering";
    }
    EXPECT_EQ(fake::socketAt(allowed).closeCalls, 0);
    EXPECT_EQ(counts.clientCount, 1);
    ASSERT_EQ(registered().size(), 1u);
    EXPECT_EQ(registered().front().connection.socket.handle, allowed);
    fake::advanceClock(std::chrono::seconds(1));
    EXPECT_EQ(capturedLines([&] { writeUnshownCount(acceptor.refusals, steadyNow()); }),
              Lines{"Client refusals not shown: 2"});
}

// A connection that went before it was taken (Wine says so, as 10057) is no
// failure of the listening socket: the next accept comes at once, and a
// flood of them gets a line a second, the rest counted.
TEST_F(Accept, connectionsGoneBeforeTheAcceptNeedNoPauseAndTheirLinesAreBounded) {
    for (int i = 0; i < 30; ++i) fake::queueAcceptFailure(i % 2 == 0 ? 10057 : 10054);
    std::vector<AcceptOutcome> outcomes;
    Lines lines = capturedLines([&] {
        for (int i = 0; i < 30; ++i) outcomes.push_back(acceptClient(acceptor));
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), GoneBeforeAccept), 30);
    EXPECT_EQ(lines, Lines{"Accept failed with error: 10057"});
    fake::advanceClock(std::chrono::seconds(1));
    EXPECT_EQ(capturedLines([&] { writeUnshownCount(acceptor.goneBeforeAccept, steadyNow()); }),
              Lines{"Accept failures not shown: 29"});
    fake::queueAcceptFailure(10024);
    AcceptOutcome outcome = Registered;
    capturedLines([&] { outcome = acceptClient(acceptor); });
    EXPECT_EQ(outcome, AcceptFailed) << "out of descriptors is the listening socket's own";
}

struct RetryCase {
    const char* title;
    std::function<void(fake::HostScript&)> fails;
    int bindsInAll;     // by the time it listens: a bound socket is not bound again
    int libraryStarts;  // a sockets library a failure ended is started again, once
};

class ListenRetry : public Accept, public ::testing::WithParamInterface<RetryCase> {};

// A listener whose start-up failed is tried again once an interval: each
// try that fails is one failed accept's line, never a bind or listen line
// again; once it can, it listens, says so and takes clients.
TEST_P(ListenRetry, triesOnceAnIntervalWithOneLineATryAndServesOnceItListens) {
    const RetryCase& c = GetParam();
    c.fails(fake::hostScript());
    const Options options;
    capturedLines([&] { runStartUp(listener, options); });
    ASSERT_TRUE(listener.failed);
    const auto start = steadyNow();
    for (int tried = 1; tried <= 3; ++tried) {
        bool listening = true;
        EXPECT_EQ(capturedLines([&] { listening = tryListeningAgain(acceptor); }),
                  Lines{"Accept failed with error: 10022"});
        EXPECT_FALSE(listening);
        EXPECT_EQ(steadyNow() - start, tried * ListenRetryInterval);
    }
    fake::hostScript() = fake::HostScript{};
    bool listening = false;
    EXPECT_EQ(capturedLines([&] { listening = tryListeningAgain(acceptor); }), Lines{"Listening for connections..."});
    EXPECT_TRUE(listening);
    EXPECT_FALSE(listener.failed);
    EXPECT_EQ(fake::hostRecord().bindCalls, c.bindsInAll);
    EXPECT_EQ(fake::hostRecord().startups, c.libraryStarts);
    EXPECT_TRUE(fake::hostRecord().bound);
    fake::queueConnection(fake::newSocket(), "127.0.0.9", 40000);
    AcceptOutcome outcome = AcceptFailed;
    capturedLines([&] { outcome = acceptClient(acceptor); });
    EXPECT_EQ(outcome, Registered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenRetry,
    ::testing::Values(RetryCase{"PortInUse", [](fake::HostScript& s) { s.bindError = 10048; }, 5, 1},
                      RetryCase{"NotAnAddressOfThisMachine", [](fake::HostScript& s) { s.bindError = 10049; }, 5, 1},
                      RetryCase{"BoundButNotListening", [](fake::HostScript& s) { s.listenError = 10055; }, 1, 1},
                      RetryCase{"NoSocket", [](fake::HostScript& s) { s.socketError = 10024; }, 2, 2}),
    [](const ::testing::TestParamInfo<RetryCase>& testCase) { return std::string(testCase.param.title); });

TEST(AcceptRetryDelay, backsOffToAboutTenTriesASecondAndStartsOverAfterASuccess) {
    const std::pair<int, milliseconds> cases[] = {
        {0, milliseconds{0}},  {1, milliseconds{1}},   {2, milliseconds{2}},     {3, milliseconds{4}},
        {7, milliseconds{64}}, {8, milliseconds{100}}, {50, milliseconds{100}}, {1000, milliseconds{100}},
    };
    for (auto [failures, delay] : cases) EXPECT_EQ(acceptRetryDelay(failures), delay) << failures;
}

}  // namespace
}  // namespace quorvel::testing
