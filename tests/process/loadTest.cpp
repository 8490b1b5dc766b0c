// The relay under load: clients that come and go by the hundred, accepts that
// keep failing because the process is out of descriptors.

#include "tests/process/serverFixture.h"
#include "tests/process/textStreams.h"

#include <gtest/gtest.h>


namespace quorvel::testing {
namespace {

using Load = ServerTest;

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
        auto isResetOfBatch = [](const std::string& line) {
            for (int i = 1; i < PerBatch; i += 2) {
                if (isResetEnd("127.0.3." + std::to_string(i + 1))(line)) return true;
            }
            return false;
        };
        for (int i = 0; i < PerBatch; i += 2) {
            std::string address = "127.0.3." + std::to_string(i + 1);
            EXPECT_TRUE(server->waitForLine("Client disconnected: " + address, from)) << address;
        }
        EXPECT_EQ(server->waitForMatches(isResetOfBatch, PerBatch / 2, from), static_cast<std::size_t>(PerBatch / 2));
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
