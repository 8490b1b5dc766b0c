// A browser's frames as the session reads them, however the stream is split:
// RFC 6455's examples, the faults a server must refuse and the close code
// each gets, the limits, the close handshake; and the server's own frames.

#include "websocket/webSocketSession.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel {

// So that a failed comparison names what it saw.
void PrintTo(WebSocketEventKind kind, std::ostream* out) {
    const char* names[] = {"NothingYet", "BinaryMessage", "TextMessage", "Ping", "Pong", "CloseReceived", "Failed"};
    *out << names[static_cast<int>(kind)];
}

namespace testing {
namespace {

using Kind = WebSocketEventKind;
using Fault = WebSocketFault;

// RFC 6455 section 5.7's mask.
const std::string RfcMask = "\x37\xfa\x21\x3d";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

enum LengthForm { Shortest, Sixteen, SixtyFour };

// A client's frame: its first byte (FIN, RSV, opcode) and its payload, masked
// with `mask`, its length in the form asked for.
std::string clientFrame(int first, std::string_view payload, LengthForm form = Shortest,
                        const std::string& mask = RfcMask) {
    std::string frame(1, static_cast<char>(first));
    std::size_t size = payload.size();
    if (form == Shortest && size <= 125) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (form != SixtyFour && size <= 0xFFFF) {
        frame += bytes({0x80 | 126, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)});
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(std::uint64_t{size} >> shift));
    }
    frame += mask;
    for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

std::string text(std::string_view payload) { return clientFrame(0x81, payload); }
std::string closeFrame(int code, std::string_view reason = "") {
    return clientFrame(0x88, bytes({code >> 8, code & 0xFF}) + std::string(reason));
}

// An event as the test keeps it, its payload copied.
struct Seen {
    Kind kind;
    std::string payload;
    std::uint16_t closeCode = 0;
    Fault fault = Fault::None;
    bool operator==(const Seen& other) const {
        return kind == other.kind && payload == other.payload && closeCode == other.closeCode && fault == other.fault;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    PrintTo(seen.kind, &out);
    return out << " \"" << seen.payload.substr(0, 40) << "\" (" << seen.payload.size() << " bytes) code "
               << seen.closeCode << " fault " << static_cast<int>(seen.fault);
}

Seen failed(std::uint16_t code, Fault fault) { return {Kind::Failed, "", code, fault}; }
Seen received(std::uint16_t code, std::string reason = "") { return {Kind::CloseReceived, reason, code}; }

// Feeds the stream `chunk` bytes at a time and keeps every event, up to the
// first failure.
std::vector<Seen> readAll(WebSocketSession& session, std::string_view stream, std::size_t chunk) {
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::string_view rest = stream.substr(at, chunk);
        while (!rest.empty()) {
            WebSocketEvent event = readWebSocket(session, rest);
            EXPECT_LE(event.used, rest.size());
            EXPECT_LE(webSocketHeldBytes(session), session.messageLimit);
            rest.remove_prefix(event.used);
            if (event.kind == Kind::NothingYet) {
                EXPECT_TRUE(rest.empty());
                continue;
            }
            seen.push_back({event.kind, std::string(event.payload), event.closeCode, event.fault});
            if (event.kind == Kind::Failed) return seen;
        }
    }
    return seen;
}

std::vector<Seen> readAll(std::string_view stream, std::size_t chunk = SIZE_MAX) {
    WebSocketSession session;
    return readAll(session, stream, chunk);
}

TEST(WebSocketFrames, theRfcsExamplesFromAClient) {
    const std::string hello = "Hello";
    const std::string bytes256(256, '\x5a');
    const std::string bytes64k(64 * 1024, '\xa5');
    struct Case {
        const char* what;
        std::string stream;
        std::vector<Seen> expected;
    };
    const std::vector<Case> cases = {
        {"a single-frame unmasked text message, which no client may send",
         bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), {failed(1002, Fault::Unmasked)}},
        {"a single-frame masked text message",
         bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {{Kind::TextMessage, hello}}},
        {"a fragmented unmasked text message", bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}),
         {failed(1002, Fault::Unmasked)}},
        {"the fragmented message, masked", clientFrame(0x01, "Hel") + clientFrame(0x80, "lo"),
         {{Kind::TextMessage, hello}}},
        {"an unmasked ping", bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), {failed(1002, Fault::Unmasked)}},
        {"a masked pong", bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         {{Kind::Pong, hello}}},
        {"256 bytes binary, unmasked", bytes({0x82, 0x7E, 0x01, 0x00}) + bytes256, {failed(1002, Fault::Unmasked)}},
        {"256 bytes binary, masked", clientFrame(0x82, bytes256), {{Kind::BinaryMessage, bytes256}}},
        {"64 KiB binary, unmasked", bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}) + bytes64k,
         {failed(1002, Fault::Unmasked)}},
        {"64 KiB binary, masked", clientFrame(0x82, bytes64k), {{Kind::BinaryMessage, bytes64k}}},
    };
    for (const Case& c : cases) EXPECT_EQ(readAll(c.stream), c.expected) << c.what;
}

TEST(WebSocketFrames, theRfcsExamplesFromTheServer) {
    std::string ping, binary256, binary64k;
    appendPing(ping, "Hello");
    EXPECT_EQ(ping, bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
    appendBinaryMessage(binary256, std::string(256, 'x'));
    EXPECT_EQ(binary256, bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, 'x'));
    appendBinaryMessage(binary64k, std::string(65536, 'y'));
    EXPECT_EQ(binary64k, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y'));
}

// Fragments with a ping between them, lengths in every form (the longer
// ones not minimal, which a server accepts), an empty pong and a close.
const std::string Stream = clientFrame(0x01, "Hel") + clientFrame(0x89, "are you there") +
                           clientFrame(0x00, "l", Sixteen, "\x01\x02\x03\x04") + clientFrame(0x80, "o", SixtyFour) +
                           clientFrame(0x82, std::string("\0\1\2", 3), Sixteen) + clientFrame(0x8A, "") +
                           clientFrame(0x82, std::string(300, 'b')) + closeFrame(1000, "bye");
const std::vector<Seen> StreamEvents = {
    {Kind::Ping, "are you there"}, {Kind::TextMessage, "Hello"},
    {Kind::BinaryMessage, std::string("\0\1\2", 3)}, {Kind::Pong, ""},
    {Kind::BinaryMessage, std::string(300, 'b')}, received(1000, "bye"),
};

TEST(WebSocketFrames, giveTheSameEventsHoweverTheStreamIsSplit) {
    for (std::size_t chunk = 1; chunk <= Stream.size(); ++chunk) {
        ASSERT_EQ(readAll(Stream, chunk), StreamEvents) << "chunks of " << chunk;
    }
    for (std::size_t split = 0; split <= Stream.size(); ++split) {
        WebSocketSession session;
        std::vector<Seen> seen = readAll(session, Stream.substr(0, split), SIZE_MAX);
        std::vector<Seen> after = readAll(session, Stream.substr(split), SIZE_MAX);
        seen.insert(seen.end(), after.begin(), after.end());
        ASSERT_EQ(seen, StreamEvents) << "split at " << split;
    }
}

TEST(WebSocketFrames, whatAServerMustRefuseFailsWithItsCode) {
    const std::string fragment = clientFrame(0x01, "Hel");
    struct Case {
        const char* what;
        std::string stream;
        Seen expected;
        std::optional<Seen> before = {};  // what comes before the failure
    };
    std::vector<Case> cases = {
        {"RSV1 without an extension", clientFrame(0xC1, "x"), failed(1002, Fault::ReservedBits)},
        {"RSV2", clientFrame(0xA1, "x"), failed(1002, Fault::ReservedBits)},
        {"RSV3", clientFrame(0x91, "x"), failed(1002, Fault::ReservedBits)},
        {"an unmasked binary frame", bytes({0x82, 0x01, 0x00}), failed(1002, Fault::Unmasked)},
        {"a ping without FIN", clientFrame(0x09, "x"), failed(1002, Fault::FragmentedControl)},
        {"a close without FIN", clientFrame(0x08, ""), failed(1002, Fault::FragmentedControl)},
        {"a ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), failed(1002, Fault::ControlTooLong)},
        {"a pong of 5 bytes in the 16-bit form", clientFrame(0x8A, "Hello", Sixteen),
         failed(1002, Fault::ControlTooLong)},
        {"a 64-bit length with its top bit set", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}) + RfcMask,
         failed(1002, Fault::LengthTooLarge)},
        {"a continuation without a message", clientFrame(0x80, "lo"), failed(1002, Fault::StrayContinuation)},
        {"a continuation after a whole message", text("Hello") + clientFrame(0x80, "lo"),
         failed(1002, Fault::StrayContinuation), Seen{Kind::TextMessage, "Hello"}},
        {"a text frame inside a fragmented message", fragment + text("lo"), failed(1002, Fault::MessageInterrupted)},
        {"a binary frame inside a fragmented message", fragment + clientFrame(0x02, "lo"),
         failed(1002, Fault::MessageInterrupted)},
        {"an overlong form", text("\xC0\xAF"), failed(1007, Fault::TextNotUtf8)},
        {"a surrogate", text("\xED\xA0\x80"), failed(1007, Fault::TextNotUtf8)},
        {"a code point above U+10FFFF", text("\xF4\x90\x80\x80"), failed(1007, Fault::TextNotUtf8)},
        {"a sequence cut off at the message's end", text("\xE2\x82"), failed(1007, Fault::TextNotUtf8)},
        {"a sequence cut off at the message's end, fragmented",
         clientFrame(0x01, "a\xF0\x9F") + clientFrame(0x80, "\x98"),
         failed(1007, Fault::TextNotUtf8)},
        {"a sequence broken across fragments", clientFrame(0x01, "\xE2\x82") + clientFrame(0x80, "A"),
         failed(1007, Fault::TextNotUtf8)},
    };
    for (int opcode : {3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        cases.push_back({"an unknown opcode", clientFrame(0x80 | opcode, "x"), failed(1002, Fault::UnknownOpcode)});
    }
    // What follows a failure is never read.
    const std::string after = text("never read");
    for (const Case& c : cases) {
        std::vector<Seen> expected = {c.expected};
        if (c.before) expected.insert(expected.begin(), *c.before);
        EXPECT_EQ(readAll(c.stream + after, 1), expected) << c.what;
        WebSocketSession session;
        readAll(session, c.stream, SIZE_MAX);
        WebSocketEvent again = readWebSocket(session, after);
        EXPECT_EQ(again.kind, Kind::Failed) << c.what;
        EXPECT_EQ(again.used, after.size()) << c.what;
    }
}

TEST(WebSocketFrames, textMayBeSplitAnywhereWithinACharacter) {
    const std::string greeting = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";  // "grüß € 😀"
    for (std::size_t cut = 1; cut < greeting.size(); ++cut) {
        std::string stream = clientFrame(0x01, greeting.substr(0, cut)) + clientFrame(0x80, greeting.substr(cut));
        EXPECT_EQ(readAll(stream), std::vector<Seen>({{Kind::TextMessage, greeting}})) << "cut at " << cut;
    }
}

TEST(WebSocketFrames, badTextFailsAsSoonAsItComes) {
    // The header and the first two bytes of a frame whose rest has not come.
    std::string frame = text("ok\xFF and more to come");
    WebSocketSession session;
    WebSocketEvent event = readWebSocket(session, frame.substr(0, 6 + 3));
    EXPECT_EQ(event.kind, Kind::Failed);
    EXPECT_EQ(event.closeCode, CloseCodeInvalidData);
}

TEST(WebSocketFrames, theClientsCloseIsReadOrRefused) {
    const std::string kosme = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";  // "κόσμε"
    struct Case {
        std::string payload;
        Seen expected;
    };
    std::vector<Case> cases = {
        {"", received(CloseCodeNoStatus)},
        {"\x03", failed(1002, Fault::CloseCodeCutShort)},
        {bytes({0x03, 0xE8}) + kosme, received(1000, kosme)},
        {bytes({0x03, 0xE8}) + std::string(123, 'r'), received(1000, std::string(123, 'r'))},
        {bytes({0x03, 0xE8}) + kosme + "\xED\xA0\x80" + "edited", failed(1002, Fault::CloseReasonNotUtf8)},
        {bytes({0x03, 0xE8}) + "\xCE", failed(1002, Fault::CloseReasonNotUtf8)},
    };
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999}) {
        cases.push_back({bytes({code >> 8, code & 0xFF}), received(static_cast<std::uint16_t>(code))});
    }
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        cases.push_back({bytes({code >> 8, code & 0xFF}), failed(1002, Fault::CloseCodeInvalid)});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(readAll(clientFrame(0x88, c.payload), 1), std::vector<Seen>{c.expected}) << c.expected;
    }
}

TEST(WebSocketFrames, aMessageMayReachItsLimitButNotPassIt) {
    struct Case {
        const char* what;
        std::size_t limit;
        std::string stream;
        Kind expected;
    };
    const std::size_t most = WebSocketMessageLimit;
    const std::vector<Case> cases = {
        {"one frame of the limit", most, clientFrame(0x82, std::string(most, 'm')), Kind::BinaryMessage},
        {"one frame one byte over", most, clientFrame(0x82, std::string(most + 1, 'm')), Kind::Failed},
        {"fragments that reach the limit", most,
         clientFrame(0x02, std::string(most - 10, 'm')) + clientFrame(0x80, std::string(10, 'm')),
         Kind::BinaryMessage},
        {"fragments one byte over", most,
         clientFrame(0x02, std::string(most - 10, 'm')) + clientFrame(0x80, std::string(11, 'm')), Kind::Failed},
        {"a text of a limit the caller chose", 100, text(std::string(100, 't')), Kind::TextMessage},
        {"one byte over it", 100, text(std::string(101, 't')), Kind::Failed},
        {"empty fragments add nothing", 0, clientFrame(0x01, "") + clientFrame(0x80, ""), Kind::TextMessage},
    };
    for (const Case& c : cases) {
        WebSocketSession session;
        session.messageLimit = c.limit;
        std::vector<Seen> seen = readAll(session, c.stream, 1000);
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].kind, c.expected) << c.what;
        if (c.expected == Kind::Failed) {
            EXPECT_EQ(seen[0].closeCode, CloseCodeTooBig) << c.what;
        }
    }
}

TEST(WebSocketFrames, aMessageOverTheLimitFailsAtItsHeaderAndHoldsNothing) {
    WebSocketSession session;
    std::string frame = clientFrame(0x82, std::string(WebSocketMessageLimit + 1, 'm'));
    WebSocketEvent event = readWebSocket(session, frame.substr(0, 14));
    EXPECT_EQ(event.kind, Kind::Failed);
    EXPECT_EQ(webSocketHeldBytes(session), 0u);
}

TEST(WebSocketFrames, aBigMessagesStorageGoesOnceItIsTaken) {
    WebSocketSession session;
    std::string big = clientFrame(0x82, std::string(WebSocketMessageLimit, 'b'));
    std::string half = big.substr(0, big.size() / 2);
    readWebSocket(session, half);
    EXPECT_GE(webSocketHeldBytes(session), half.size() - 14);
    EXPECT_LE(webSocketHeldBytes(session), WebSocketMessageLimit);
    EXPECT_EQ(readWebSocket(session, big.substr(half.size())).kind, Kind::BinaryMessage);
    EXPECT_EQ(readWebSocket(session, text("hi")).kind, Kind::TextMessage);
    EXPECT_LE(webSocketHeldBytes(session), WebSocketKeptMessageBytes);
}

std::string serverClose(std::uint16_t code, std::string_view reason = "") {
    std::string frame;
    appendCloseFrame(frame, code, reason);
    return frame;
}

TEST(WebSocketClose, theClientsCloseIsEchoedAndNothingAfterItIsRead) {
    for (std::uint16_t code : {CloseCodeNormal, std::uint16_t{1001}, std::uint16_t{4000}, CloseCodeNoStatus}) {
        WebSocketSession session;
        std::string stream = code == CloseCodeNoStatus ? clientFrame(0x88, "") : closeFrame(code, "gone");
        WebSocketEvent event = readWebSocket(session, stream + text("after the close"));
        ASSERT_EQ(event.kind, Kind::CloseReceived);
        EXPECT_EQ(event.used, stream.size());
        EXPECT_FALSE(webSocketFinished(session)) << "the answer has not been made";
        const std::string after = text("after the close") + clientFrame(0x89, "ping");
        WebSocketEvent ignored = readWebSocket(session, after);
        EXPECT_EQ(ignored.kind, Kind::NothingYet);
        EXPECT_EQ(ignored.used, after.size());
        std::string out;
        EXPECT_TRUE(closeWebSocket(session, out, event.closeCode, {}));
        EXPECT_EQ(out, code == CloseCodeNoStatus ? bytes({0x88, 0x00}) : bytes({0x88, 0x02, code >> 8, code & 0xFF}));
        EXPECT_TRUE(webSocketFinished(session));
    }
}

TEST(WebSocketClose, afterTheServersCloseOnlyTheClientsCloseIsGiven) {
    WebSocketSession session;
    std::string out;
    EXPECT_TRUE(closeWebSocket(session, out, 1001, "going away"));
    EXPECT_EQ(out, bytes({0x88, 12, 0x03, 0xE9}) + "going away");
    EXPECT_FALSE(webSocketFinished(session));
    std::string stream = text("late") + clientFrame(0x89, "ping") + clientFrame(0x8A, "") + closeFrame(1001);
    EXPECT_EQ(readAll(session, stream, 3), std::vector<Seen>{received(1001)});
    EXPECT_TRUE(webSocketFinished(session));
    EXPECT_FALSE(closeWebSocket(session, out, 1000, {}));
    EXPECT_EQ(out.size(), 14u) << "one close only";
}

TEST(WebSocketClose, aFailureClosesWithItsCode) {
    WebSocketSession session;
    WebSocketEvent event = readWebSocket(session, bytes({0x81, 0x05}));
    ASSERT_EQ(event.kind, Kind::Failed);
    EXPECT_TRUE(webSocketFinished(session));
    std::string out;
    EXPECT_TRUE(closeWebSocket(session, out, event.closeCode, {}));
    EXPECT_EQ(out, bytes({0x88, 0x02, 0x03, 0xEA}));
}

TEST(ServerFrames, lengthsTakeTheShortestForm) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    const std::vector<Case> cases = {
        {0, bytes({0x82, 0})},
        {125, bytes({0x82, 125})},
        {126, bytes({0x82, 126, 0, 126})},
        {65535, bytes({0x82, 126, 0xFF, 0xFF})},
        {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const Case& c : cases) {
        std::string header, message;
        appendBinaryHeader(header, c.size);
        EXPECT_EQ(header, c.header) << c.size;
        EXPECT_EQ(webSocketHeaderSize(c.size), c.header.size()) << c.size;
        std::string payload(c.size, 'p');
        appendBinaryMessage(message, payload);
        EXPECT_EQ(message, c.header + payload) << c.size;
    }
}

TEST(ServerFrames, controlFramesKeepToTheirBounds) {
    std::string pong;
    appendPong(pong, std::string(200, 'p'));
    EXPECT_EQ(pong, bytes({0x8A, 125}) + std::string(125, 'p'));
    // 122 bytes and a two-byte character: cut before the character.
    std::string close = serverClose(1000, std::string(122, 'r') + "\xC3\xA9");
    EXPECT_EQ(close, bytes({0x88, 124, 0x03, 0xE8}) + std::string(122, 'r'));
    EXPECT_EQ(serverClose(CloseCodeNoStatus, "ignored"), bytes({0x88, 0}));
}

}  // namespace
}  // namespace testing
}  // namespace quorvel
