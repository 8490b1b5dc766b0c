// Clients that connect and leave as fast as they can, while four others
// exchange texts longer than a string's own small buffer: a load for the
// thread sanitizer, under which every place the accept loop, the relay and
// the console's writer share runs at once. Bounded in count and time.

#include "tests/e2e/serverFixture.h"
#include "tests/e2e/textStreams.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr int ChatterCount = 4;
constexpr int Churners = 2000;
constexpr int ChurnerSender = 9;  // the sender number of every churner's text
constexpr auto MostTime = 60s;

// Four clients in rounds: each sends its next text, then reads until it has
// the round's texts of the three others, whole and without gaps. Texts of
// churners come between them and are left out.
class Chatters {
public:
    explicit Chatters(ServerTest& test) {
        for (int i = 0; i < ChatterCount; ++i) {
            clients.push_back(test.join("127.0.0." + std::to_string(11 + i)));
            checks.emplace_back(true);
            pending.emplace_back();
        }
    }

    ::testing::AssertionResult play() {
        const int sequence = played++;
        for (int i = 0; i < ChatterCount; ++i) {
            if (!clients[static_cast<std::size_t>(i)].send(block(i, sequence))) return ::testing::AssertionFailure() << "a chatter's send failed";
        }
        for (int i = 0; i < ChatterCount; ++i) {
            auto deadline = std::chrono::steady_clock::now() + Patience;
            while (!hasRound(i, sequence)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return ::testing::AssertionFailure() << "chatter " << i << " lacks round " << sequence;
                }
                std::string got = clients[static_cast<std::size_t>(i)].receive(BlockSize, 1s);
                auto taken = take(i, got);
                if (!taken) return taken;
            }
        }
        return ::testing::AssertionSuccess();
    }
    int rounds() const { return played; }

private:
    bool hasRound(int reader, int sequence) const {
        for (int sender = 0; sender < ChatterCount; ++sender) {
            if (sender != reader && checks[static_cast<std::size_t>(reader)].last(sender) < sequence) return false;
        }
        return true;
    }
    ::testing::AssertionResult take(int reader, const std::string& bytes) {
        std::string& waiting = pending[static_cast<std::size_t>(reader)];
        waiting += bytes;
        for (; waiting.size() >= BlockSize; waiting.erase(0, BlockSize)) {
            auto parsed = parseBlock(waiting.substr(0, BlockSize));
            if (parsed && parsed->sender == ChurnerSender) continue;
            auto taken = checks[static_cast<std::size_t>(reader)].take(waiting.substr(0, BlockSize));
            if (!taken) return taken;
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<TestClient> clients;
    std::vector<StreamCheck> checks;
    std::vector<std::string> pending;
    int played = 0;
};

using Churn = ServerTest;

TEST_F(Churn, clientsComeAndGoWhileFourChat) {
    Chatters chat(*this);
    const auto deadline = std::chrono::steady_clock::now() + MostTime;
    std::atomic<int> churned{0};
    std::atomic<bool> failed{false};
    std::thread churning([&] {
        for (int i = 0; i < Churners && std::chrono::steady_clock::now() < deadline; ++i) {
            TestClient client("127.0." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250));
            if (!client.connected()) failed = true;
            // Some speak before they go; half go with a reset.
            if (i % 3 == 0) client.send(block(ChurnerSender, i));
            if (i % 2 == 0) client.close();
            else client.reset();
            churned = i + 1;
        }
    });
    while (churned < Churners && std::chrono::steady_clock::now() < deadline) {
        auto round = chat.play();
        if (!round) {
            ADD_FAILURE() << round.message();
            break;
        }
    }
    churning.join();
    EXPECT_FALSE(failed) << "a churner could not connect";
    EXPECT_EQ(churned, Churners) << "the churn did not finish in time";
    for (int more = 0; more < 20; ++more) ASSERT_TRUE(chat.play());
    EXPECT_TRUE(server->running()) << "the server ended under the load";
    std::printf("churn: %d connections came and went during %d rounds of four chatters\n", churned.load(),
                chat.rounds());
}

}  // namespace
}  // namespace quorvel::testing
