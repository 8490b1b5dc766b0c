// The relay end to end: real sockets against the real binary.

#include "tests/e2e/serverFixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::testing
