// The relay end to end: real sockets against the real binary.

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::testing {
namespace {

using Relay = ServerTest;

TEST_F(Relay, aTextReachesEveryOtherClientExactlyAndNeverItsSender) {
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    ASSERT_TRUE(x.send("hi"));
    EXPECT_EQ(y.receive(2), "hi");
    EXPECT_EQ(z.receive(2), "hi");
    EXPECT_TRUE(sawLine("hi"));
    // Had x got its own text back, it would come before this one.
    ASSERT_TRUE(y.send("yo"));
    EXPECT_EQ(x.receive(2), "yo");
    EXPECT_EQ(z.receive(2), "yo");
}

TEST_F(Relay, aClientAloneIsHeardOnTheConsoleAndNowhereElse) {
    TestClient alone = join("127.0.0.101");
    ASSERT_TRUE(alone.send("anyone?"));
    EXPECT_TRUE(sawLine("anyone?"));
    TestClient later = join("127.0.0.102");
    ASSERT_TRUE(later.send("me"));
    EXPECT_EQ(alone.receive(2), "me");
    // Had the server kept the first text for later comers, it would come first.
    ASSERT_TRUE(alone.send("again"));
    EXPECT_EQ(later.receive(5), "again");
}

TEST_F(Relay, anOrderlyCloseIsReportedAndTheOthersGoOn) {
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102"), z = join("127.0.0.103");
    y.close();
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.102"));
    ASSERT_TRUE(x.send("next"));
    EXPECT_EQ(z.receive(4), "next");
}

TEST_F(Relay, aResetIsReportedOnceWithoutADisconnectLine) {
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    x.reset();
    EXPECT_TRUE(server->waitFor(isResetEnd("127.0.0.101")));
    // Whatever the server writes for x comes before y's text.
    ASSERT_TRUE(y.send("marker"));
    EXPECT_TRUE(sawLine("marker"));
    EXPECT_EQ(count("Connection hardly closed") + count("Client disconnected: 127.0.0.101"), 1u);
}

TEST_F(Relay, aTextThenACloseComeInThatOrder) {
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(x.send("last words"));
    x.close();
    auto text = server->waitForLine("last words", from);
    auto gone = server->waitForLine("Client disconnected: 127.0.0.101", from);
    ASSERT_TRUE(text && gone);
    EXPECT_LT(*text, *gone);
    EXPECT_EQ(y.receive(10), "last words");
}

// Whether a line is one of the chatter's texts below, or a part of one:
// digits, ';' and the letters of its last, "end", wherever a piece cut them.
bool isChatLine(const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789;end") == std::string::npos;
}

// Clients join one after the other while a sender chats: each gets exactly
// the texts that the console shows after its connect line, none shown
// before it, whatever the moment it came in.
TEST_F(Relay, aNewcomerGetsExactlyTheTextsShownAfterItsConnectLine) {
    TestClient sender = join("127.0.0.101");
    std::atomic<bool> chatting{true};
    // Bounded in count: what the readers hold stays within their backlogs.
    std::thread chat([&] {
        for (int n = 0; n < 40000 && chatting; ++n) {
            if (!sender.send(std::to_string(n) + ";")) return;
        }
    });
    constexpr int Newcomers = 30;
    std::vector<TestClient> newcomers;
    for (int i = 0; i < Newcomers; ++i) {
        // A few of the sender's texts between two newcomers.
        server->waitForLineCount(server->lineCount() + 3);
        newcomers.emplace_back("127.0.5." + std::to_string(i + 1));
    }
    chatting = false;
    chat.join();
    for (int i = 0; i < Newcomers; ++i) ASSERT_TRUE(sawLine("Client connected: 127.0.5." + std::to_string(i + 1)));
    ASSERT_TRUE(sender.send("end"));
    std::vector<std::string> got;
    for (TestClient& newcomer : newcomers) got.push_back(newcomer.receiveUntil("end"));
    // Every line of the chat has been made once the texts were relayed; a
    // text after them says when the console has shown them all.
    TestClient witness = join("127.0.0.102");
    ASSERT_TRUE(syncWithRelay(witness));
    const std::vector<std::string> lines = server->lines();
    for (int i = 0; i < Newcomers; ++i) {
        const std::string connected = "Client connected: 127.0.5." + std::to_string(i + 1);
        auto line = std::find(lines.begin(), lines.end(), connected);
        ASSERT_NE(line, lines.end()) << connected;
        std::string shownAfter;
        for (++line; line != lines.end(); ++line) {
            if (isChatLine(*line)) shownAfter += *line;
        }
        EXPECT_EQ(got[static_cast<std::size_t>(i)], shownAfter) << connected;
    }
}

}  // namespace
}  // namespace quorvel::testing
