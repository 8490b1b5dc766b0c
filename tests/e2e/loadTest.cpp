// The relay under load and faults: a reader that stops reading, clients that
// come and go by the hundred, accepts that keep failing.

#include "tests/e2e/serverFixture.h"
#include "tests/e2e/textStreams.h"

#include <gtest/gtest.h>


namespace quorvel::testing {
namespace {

using Load = ServerTest;

TEST_F(Load, aReaderThatStopsReadingCostsTheOthersNothingAndGetsWholeTextsLater) {
    constexpr int Senders = 4;
    constexpr int MostRounds = 20000;
    ChatRounds chat(*this, Senders, "127.0.0.11");
    TestClient stuck = join("127.0.0.120", 4096);
    ASSERT_TRUE(chat.playUntil(*server, BacklogFullLine, MostRounds)) << "the stuck reader's backlog never filled";
    for (int more = 0; more < 50; ++more) ASSERT_TRUE(chat.play());

    // The stuck reader reads again while the others go on: what it gets is
    // whole texts in order, and soon texts sent after it began to read.
    StreamCheck stuckCheck(false);
    const int resumedAt = chat.rounds();
    auto servedAgain = [&] {
        for (int i = 0; i < Senders; ++i) {
            if (stuckCheck.last(i) < resumedAt) return false;
        }
        return true;
    };
    while (!servedAgain() && chat.rounds() < MostRounds) {
        ASSERT_TRUE(stuckCheck.take(stuck.receiveAvailable()));
        ASSERT_TRUE(chat.play());
    }
    EXPECT_TRUE(servedAgain()) << "the stuck reader is no longer served";
    EXPECT_LT(stuckCheck.blocks, static_cast<long>(Senders) * chat.rounds()) << "some texts were dropped";
    EXPECT_GT(stuckCheck.blocks, static_cast<long>((1 << 20) / BlockSize)) << "the backlog held up to its limit";
}

TEST_F(Load, descriptorsReturnToTheirLevelAfterClientsComeAndGo) {
    join("127.0.0.99").close();
    ASSERT_TRUE(sawLine("Client disconnected: 127.0.0.99"));
    TestClient witness = join("127.0.0.98");
    ASSERT_TRUE(syncWithRelay(witness));
    const pid_t holder = server->socketHolder();
    ASSERT_GT(holder, 0);
    const int level = openDescriptors(holder);
    constexpr int Batches = 4, PerBatch = 50;
    for (int batch = 0; batch < Batches; ++batch) {
        std::vector<TestClient> batchClients;
        for (int i = 0; i < PerBatch; ++i) batchClients.push_back(join("127.0.3." + std::to_string(i + 1)));
        // Some send a few bytes; every client reads what it is sent, since a
        // close with unread bytes is a reset.
        constexpr int EveryThird = (PerBatch + 2) / 3;
        for (int i = 0; i < PerBatch; i += 3) {
            ASSERT_TRUE(batchClients[static_cast<std::size_t>(i)].send("bye"));
        }
        for (int i = 0; i < PerBatch; ++i) {
            std::size_t expected = 3 * static_cast<std::size_t>(i % 3 == 0 ? EveryThird - 1 : EveryThird);
            ASSERT_EQ(batchClients[static_cast<std::size_t>(i)].receive(expected).size(), expected);
        }
        std::size_t from = server->lineCount();
        for (int i = 0; i < PerBatch; ++i) {
            if (i % 2 == 0) batchClients[static_cast<std::size_t>(i)].close();
            else batchClients[static_cast<std::size_t>(i)].reset();
        }
        for (int i = 0; i < PerBatch; ++i) {
            std::string address = "127.0.3." + std::to_string(i + 1);
            if (i % 2 == 0 || !resetsAreSeen()) {
                EXPECT_TRUE(server->waitForLine("Client disconnected: " + address, from)) << address;
            }
        }
        if (resetsAreSeen()) {
            auto isReset = [](const std::string& line) { return line == "Connection hardly closed"; };
            EXPECT_EQ(server->waitForMatches(isReset, PerBatch / 2, from), static_cast<std::size_t>(PerBatch / 2));
        }
    }
    // Every removal closed its socket.
    ASSERT_TRUE(syncWithRelay(witness));
    if (serverTarget().underWine) {
        // The wineserver holds descriptors of its own that come and go; a leak
        // would leave one more for every client above.
        EXPECT_LE(openDescriptors(holder), level);
    } else {
        EXPECT_EQ(openDescriptors(holder), level);
    }
}

// Failures in a row must not spin: the first n are spread over at least the
// sum of the delays between them.
void expectPaced(ServerProcess& process, const std::string& failure, std::size_t from) {
    constexpr int Failures = 12;
    std::vector<std::size_t> at;
    for (std::size_t next = from; static_cast<int>(at.size()) < Failures; next = at.back() + 1) {
        auto found = process.waitForLine(failure, next);
        ASSERT_TRUE(found) << "only " << at.size() << " lines of " << failure;
        at.push_back(*found);
    }
    // 1 + 2 + 4 + ... + 64 + 100 * 4 ms between the first and the twelfth.
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(process.arrival(at.back()) -
                                                                        process.arrival(at.front()));
    EXPECT_GE(spread.count(), 450) << failure << " must be paced";
}

TEST_F(Load, acceptFailuresOfASecondServerOnTheSamePortArePaced) {
    ServerProcess second;
    ASSERT_TRUE(second.waitUntilListening());
    EXPECT_EQ(second.lines().at(3), "Bind failed with error: 10048");
    expectPaced(second, "Accept failed with error: 10022", 0);
    EXPECT_TRUE(second.running());
    // The first server is untouched.
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    ASSERT_TRUE(x.send("still mine"));
    EXPECT_EQ(y.receive(10), "still mine");
}

class OutOfDescriptors : public ServerTest {
protected:
    void SetUp() override {
        if (serverTarget().underWine) GTEST_SKIP() << "under Wine the sockets are the wineserver's descriptors";
        ServerOptions options;
        options.descriptorLimit = 24;
        startServer(options);
    }
};

TEST_F(OutOfDescriptors, acceptFailuresArePacedAndAcceptingResumesWhenDescriptorsAreFree) {
    constexpr int Clients = 30;
    std::vector<TestClient> waiting;
    std::size_t from = server->lineCount();
    for (int i = 0; i < Clients; ++i) waiting.emplace_back("127.0.4." + std::to_string(i + 1));
    expectPaced(*server, "Accept failed with error: 10024", from);
    std::vector<std::size_t> accepted;
    for (int i = 0; i < Clients; ++i) {
        if (server->waitForLine("Client connected: 127.0.4." + std::to_string(i + 1), from, 0ms)) {
            accepted.push_back(static_cast<std::size_t>(i));
        }
    }
    ASSERT_GE(accepted.size(), 5u);
    ASSERT_LT(accepted.size(), static_cast<std::size_t>(Clients));
    std::size_t before = accepted.size();
    for (std::size_t k = 0; k < 5; ++k) waiting[accepted[k]].close();
    // Five descriptors come free: five of the waiting clients get in.
    auto isConnect = [](const std::string& line) { return line.rfind("Client connected: 127.0.4.", 0) == 0; };
    EXPECT_GE(server->waitForMatches(isConnect, before + 5, from), before + 5);
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace quorvel::testing
