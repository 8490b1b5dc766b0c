// Hostile and odd input: whatever a client sends, the others get exactly the
// pieces' bytes up to their first zero, and the console gets nothing a
// terminal would act on.

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvel::testing {
namespace {

using namespace std::string_literals;

// What the relay passes on of a piece of up to 512 bytes sent at once.
std::string relayedOf(const std::string& piece) {
    return piece.substr(0, piece.find('\0'));
}

struct InputKind {
    const char* title;
    std::vector<std::string> (*pieces)();
};

std::vector<std::string> randomBinary() {
    std::mt19937 random(20261220);
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i) {
        std::string piece(1 + random() % 512, '\0');
        for (char& byte : piece) byte = static_cast<char>(random());
        pieces.push_back(piece);
    }
    return pieces;
}

std::vector<std::string> terminalEscapes() {
    return {"\x1b[2J\x1b[H"s, "\x1b]0;owned\x07"s, "\x1b[31mred\x1b[0m\n"s, "\xc2\x9b" "2J"s, "\x9b" "2J"s,
            "bell\x07\x07"s, "\x1b" "c"s,  "back\b\b\b\bspace"s, "\r\rcarriage"s, "\x7f\x7f"s};
}

std::vector<std::string> zeroBytesEverywhere() {
    return {"\0"s, "\0\0\0"s, "a\0b\0c"s, "\0lost"s, "kept\0"s, std::string(511, 'z') + "\0"s,
            std::string(512, '\0')};
}

std::vector<std::string> forgedLines() {
    return {"hi\nClient connected: 10.9.9.9\n"s, "x\r\nClient disconnected: 10.9.9.9"s,
            "\nListening for connections...\n"s};
}

class BadInput : public ServerTest, public ::testing::WithParamInterface<InputKind> {};

bool harmlessOnATerminal(const std::string& line) {
    for (char c : line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return line.find("\xc2\x9b") == std::string::npos;
}

bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

TEST_P(BadInput, isRelayedExactlyAndShownHarmlessly) {
    TestClient sender = join("127.0.0.101"), reader = join("127.0.0.102");
    std::string expected;
    for (const std::string& piece : GetParam().pieces()) {
        // One piece at a time: each is read alone, its one line written,
        // before the next is sent.
        std::size_t before = server->lineCount();
        ASSERT_TRUE(sender.send(piece));
        std::vector<std::string> lines = server->waitForLineCount(before + 1);
        ASSERT_GE(lines.size(), before + 1);
        // The line ends where the piece's first zero byte is.
        if (printable(relayedOf(piece))) {
            EXPECT_EQ(lines[before], relayedOf(piece));
        }
        expected += relayedOf(piece);
    }
    ASSERT_TRUE(sender.send("|end"));
    EXPECT_TRUE(reader.receive(expected.size() + 4) == expected + "|end");
    const std::vector<std::string> lines = server->lines();
    for (const std::string& line : lines) {
        EXPECT_TRUE(harmlessOnATerminal(line)) << line;
        EXPECT_NE(line, "Client connected: 10.9.9.9");
        EXPECT_NE(line, "Client disconnected: 10.9.9.9");
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Listening for connections..."), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadInput,
                         ::testing::Values(InputKind{"RandomBinary", randomBinary},
                                           InputKind{"TerminalEscapes", terminalEscapes},
                                           InputKind{"ZeroBytesEverywhere", zeroBytesEverywhere},
                                           InputKind{"ForgedLines", forgedLines}),
                         [](const ::testing::TestParamInfo<InputKind>& kind) { return std::string(kind.param.title); });

using OddClients = ServerTest;

TEST_F(OddClients, textsOfEveryLengthAround512AreCutInto512ByteLines) {
    TestClient sender = join("127.0.0.101"), reader = join("127.0.0.102");
    std::string expected;
    std::vector<std::size_t> lengths = {700};
    for (std::size_t length = 500; length <= 530; ++length) lengths.push_back(length);
    for (std::size_t length : lengths) {
        std::string text(length, static_cast<char>('a' + length % 26));
        std::size_t from = server->lineCount();
        ASSERT_TRUE(sender.send(text));
        auto first = server->waitForLine(text.substr(0, 512), from);
        ASSERT_TRUE(first) << length;
        if (length > 512) {
            EXPECT_TRUE(server->waitForLine(text.substr(512), *first + 1)) << length;
        }
        expected += text;
    }
    EXPECT_TRUE(reader.receive(expected.size()) == expected);
}

TEST_F(OddClients, thatNeverSendOrNeverReadCostTheOthersNothing) {
    std::vector<TestClient> silent;
    for (int i = 1; i <= 20; ++i) silent.push_back(join("127.0.8." + std::to_string(i)));
    TestClient deaf = join("127.0.0.110", 4096);
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    std::string fromX, fromDeaf;
    for (int i = 0; i < 200; ++i) {
        std::string text = "x" + std::to_string(i) + ";";
        ASSERT_TRUE(x.send(text));
        fromX += text;
        ASSERT_EQ(y.receive(text.size()), text);
        if (i % 10 == 0) {
            std::string deafText = "deaf" + std::to_string(i) + ";";
            ASSERT_TRUE(deaf.send(deafText));
            fromDeaf += deafText;
            ASSERT_EQ(y.receive(deafText.size()), deafText) << "a client that never reads is still heard";
        }
    }
    // The silent ones read at last: everything, in order.
    std::string all;
    for (const std::string& line : server->lines()) {
        if (line.rfind("x", 0) == 0 || line.rfind("deaf", 0) == 0) all += line;
    }
    for (TestClient& client : silent) EXPECT_EQ(client.receive(all.size()), all);
}

}  // namespace
}  // namespace quorvel::testing
