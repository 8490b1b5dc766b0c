// Browsers in the relay pass over fake sockets and the fake clock: a quiet
// browser is pinged and let go, and the server's last word to a browser
// goes out before its connection closes.

#include "relay/clientList.h"
#include "relay/relayLoop.h"
#include "relay/webSocketConnection.h"
#include "server/acceptLoop.h"
#include "tests/fake/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string Ping = std::string("\x89\x00", 2);

// A browser's upgrade, as a program sends it (no Origin).
const std::string Upgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.20:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A frame from the browser: FIN, masked with a fixed key.
std::string browserFrame(unsigned char opcode, std::string_view payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// The server's close frame with a code.
std::string closeFrame(std::uint16_t code) {
    return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

class Browsers : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetAll();
        relay.counts = &counts;
    }

    SOCKET arrive(const std::string& address) {
        SOCKET s = fake::newSocket();
        fake::queueConnection(s, address, 40000);
        capturedLines([&] { acceptClient(acceptor); });
        return s;
    }

    // A browser from the address, upgraded and in the room; its socket with
    // nothing sent to it yet.
    SOCKET join(const std::string& address) {
        SOCKET s = arrive(address);
        at(s).inbound = Upgrade;
        EXPECT_EQ(turn(), Lines{"Client connected: " + address});
        EXPECT_EQ(at(s).outbound.rfind("HTTP/1.1 101 ", 0), 0u);
        at(s).outbound.clear();
        return s;
    }

    Lines turn() {
        return capturedLines([&] { relayTurn(relay, 0); });
    }
    // The fake clock moves on, and a pass looks at what is due.
    Lines after(std::chrono::milliseconds time) {
        fake::advanceClock(time);
        return turn();
    }
    fake::Socket& at(SOCKET s) { return fake::socketAt(s); }

    RelayLoop relay;
    ClientCounts counts;
    Listener listener;
    BrowserPolicy policy;
    Acceptor acceptor{listener, relay, counts, 0, {}, ConnectionKind::WebSocket, MostHandshakesDefault, &policy};
};

TEST_F(Browsers, aQuietBrowserIsPingedAfter30sAndLetGoWhenItStaysQuiet30sMore) {
    SOCKET s = join("127.0.0.101");
    EXPECT_EQ(after(29s), Lines{});
    EXPECT_EQ(at(s).outbound, "");
    EXPECT_EQ(after(1s), Lines{});
    EXPECT_EQ(at(s).outbound, Ping);
    EXPECT_EQ(after(29s), Lines{});
    EXPECT_FALSE(at(s).closed);
    EXPECT_EQ(after(1s), Lines{"Client disconnected: 127.0.0.101"});
    EXPECT_TRUE(at(s).closed);
    EXPECT_EQ(at(s).outbound, Ping + closeFrame(1000)) << "it hears why, if it still reads";
    EXPECT_TRUE(relay.clients.empty());
}

TEST_F(Browsers, aBrowserThatTalksIsNeverPinged) {
    SOCKET s = join("127.0.0.101");
    SOCKET other = join("127.0.0.102");
    at(other).outbound.clear();
    for (int i = 0; i < 4; ++i) {
        fake::advanceClock(20s);
        at(s).inbound = browserFrame(0x1, "still here");
        turn();
        at(other).inbound = browserFrame(0x1, "me too");
        turn();
    }
    EXPECT_EQ(at(s).outbound.find(Ping), std::string::npos);
    EXPECT_EQ(at(other).outbound.find(Ping), std::string::npos);
    EXPECT_EQ(relay.clients.size(), 2u);
}

// Whatever a pinged browser sends counts as heard: it is not let go 30 s
// after the ping, and is pinged again once it has been quiet 30 s.
struct HeardCase {
    const char* title;
    std::string frame;
    std::string answered;  // what the server sends back at once
};

class Heard : public Browsers, public ::testing::WithParamInterface<HeardCase> {};

TEST_P(Heard, keepsAPingedBrowserInTheRoom) {
    const HeardCase& c = GetParam();
    SOCKET s = join("127.0.0.101");
    after(30s);
    ASSERT_EQ(at(s).outbound, Ping);
    at(s).outbound.clear();
    fake::advanceClock(10s);
    at(s).inbound = c.frame;
    turn();
    EXPECT_EQ(at(s).outbound, c.answered);
    at(s).outbound.clear();
    EXPECT_EQ(after(20s), Lines{}) << "30 s after the ping";
    EXPECT_EQ(at(s).outbound, "");
    EXPECT_FALSE(at(s).closed);
    EXPECT_EQ(after(10s), Lines{});
    EXPECT_EQ(at(s).outbound, Ping) << "30 s after it was heard";
    EXPECT_EQ(after(30s), Lines{"Client disconnected: 127.0.0.101"});
    EXPECT_TRUE(at(s).closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Heard,
    ::testing::Values(HeardCase{"Pong", browserFrame(0xA, ""), ""},
                      HeardCase{"UnaskedPong", browserFrame(0xA, "beat"), ""},
                      HeardCase{"Ping", browserFrame(0x9, "you?"), std::string("\x8a\x04you?", 6)},
                      HeardCase{"Text", browserFrame(0x1, "hi"), ""}),
    [](const ::testing::TestParamInfo<HeardCase>& c) { return std::string(c.param.title); });

// A refused browser's answer goes out as its socket takes it, then the
// server's sending ends; its connection closes once the browser has ended
// its side, with no line but the refusal's, and its place is free at once.
TEST_F(Browsers, aRefusalGoesOutWholeBeforeTheConnectionCloses) {
    counts.limits.mostPerAddress = 1;
    SOCKET s = arrive("127.0.0.101");
    at(s).room = 20;
    at(s).inbound = "GET / HTTP/1.1\r\nHost: 127.0.0.20:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EXPECT_EQ(turn(), Lines{"WebSocket handshake failed: 127.0.0.101"});
    EXPECT_EQ(at(s).outbound.size(), 20u);
    EXPECT_FALSE(at(s).closed);
    EXPECT_FALSE(at(s).sendingShut);
    SOCKET again = fake::newSocket();
    fake::queueConnection(again, "127.0.0.101", 40001);
    EXPECT_EQ(capturedLines([&] { EXPECT_EQ(acceptClient(acceptor), Registered); }), Lines{}) << "its place is free";
    at(s).room = SIZE_MAX;
    at(s).inbound = "more bytes the server does not read";
    EXPECT_EQ(turn(), Lines{});
    EXPECT_EQ(at(s).outbound.rfind("HTTP/1.1 426 ", 0), 0u);
    EXPECT_NE(at(s).outbound.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_TRUE(at(s).sendingShut);
    EXPECT_FALSE(at(s).closed);
    at(s).end = fake::PeerEnd::Closed;
    EXPECT_EQ(turn(), Lines{});
    EXPECT_TRUE(at(s).closed);
    EXPECT_TRUE(at(s).inbound.empty()) << "all it sent was read";
    EXPECT_EQ(relay.clients.size(), 1u);
    EXPECT_EQ(relay.tls.underWay.load(), 1) << "the second one's handshake alone";
}

// A browser that never ends its side is let go at the handshake's deadline,
// without a line.
TEST_F(Browsers, aLingeringConnectionGoesAtItsDeadlineWithoutALine) {
    SOCKET s = arrive("127.0.0.101");
    at(s).inbound = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.20:8080\r\n\r\n";
    EXPECT_EQ(turn(), Lines{});
    EXPECT_EQ(at(s).outbound.rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_TRUE(at(s).sendingShut);
    EXPECT_EQ(after(9s), Lines{});
    EXPECT_FALSE(at(s).closed);
    EXPECT_EQ(after(1s), Lines{});
    EXPECT_TRUE(at(s).closed);
    EXPECT_TRUE(relay.clients.empty());
}

// A browser that closes while its socket is in the middle of a text's
// frame: the frame is finished, then the close is answered; the texts
// behind it are not sent.
TEST_F(Browsers, aCloseInTheMiddleOfAFrameIsAnsweredAfterIt) {
    SOCKET reader = join("127.0.0.101");
    SOCKET sender = join("127.0.0.102");
    at(reader).room = 100;
    at(sender).inbound = browserFrame(0x2, std::string(120, 'a'));
    turn();
    at(sender).inbound = browserFrame(0x2, std::string(50, 'b'));
    turn();
    ASSERT_EQ(at(reader).outbound.size(), 100u);
    ASSERT_EQ(membersNow(relay.counters, MemberKind::WebSocket), 2);
    at(reader).inbound = browserFrame(0x8, std::string("\x03\xe8", 2));
    EXPECT_EQ(turn(), Lines{"Client disconnected: 127.0.0.101"});
    EXPECT_EQ(membersNow(relay.counters, MemberKind::WebSocket), 1) << "out of the room as its line is written";
    EXPECT_EQ(departures(relay.counters, Departure::Orderly).load(), 1u);
    at(reader).room = SIZE_MAX;
    turn();
    const std::string firstFrame = std::string("\x82\x78", 2) + std::string(120, 'a');
    EXPECT_EQ(at(reader).outbound, firstFrame + closeFrame(1000));
    EXPECT_TRUE(at(reader).sendingShut);
    at(reader).end = fake::PeerEnd::Closed;
    turn();
    EXPECT_TRUE(at(reader).closed);
    EXPECT_EQ(relay.clients.size(), 1u);
    EXPECT_EQ(membersNow(relay.counters, MemberKind::WebSocket), 1) << "counted out once";
    EXPECT_EQ(departures(relay.counters, Departure::Orderly).load(), 1u);
}

// The lines of failed handshakes are bounded, TLS's and browsers' apart,
// and each count says whose they were.
TEST_F(Browsers, theLinesOfFailedHandshakesAreBoundedAndCountedByTheirKind) {
    Acceptor tlsAcceptor{listener, relay, counts, 0, {}, ConnectionKind::Tls};
    for (int i = 1; i <= 12; ++i) {
        // Without credentials, a TLS session cannot start.
        SOCKET tls = fake::newSocket();
        fake::queueConnection(tls, "127.0.1." + std::to_string(i), 40000);
        capturedLines([&] { acceptClient(tlsAcceptor); });
        SOCKET browser = arrive("127.0.2." + std::to_string(i));
        at(browser).inbound = "GET / HTTP/1.1\r\nHost: 127.0.0.20:8080\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    const Lines lines = turn();
    auto starting = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(starting("TLS handshake failed: "), BoundedLinesPerSecond);
    EXPECT_EQ(starting("WebSocket handshake failed: "), BoundedLinesPerSecond);
    EXPECT_EQ(lines.size(), 2u * BoundedLinesPerSecond);
    Lines counted = after(1s);
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, (Lines{"TLS handshake failures not shown: 2", "WebSocket handshake failures not shown: 2"}));
}

}  // namespace
}  // namespace quorvel::testing
