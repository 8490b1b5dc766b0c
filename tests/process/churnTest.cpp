// Clients that connect and leave as fast as they can, while four others
// exchange texts longer than a string's own small buffer and a hundred more
// read them: a load for the thread sanitizer, under which every place the
// accept loop, the relay, its send threads (with --send-threads) and the
// console's writer share runs at once. Bounded in count and time.

#include "tests/process/serverFixture.h"
#include "tests/process/textStreams.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr int ChatterCount = 4;
// The churn goes on for ChurnTime, or until MostChurners have come and gone;
// at least LeastChurners must have by then.
constexpr auto ChurnTime = 5s;
constexpr int MostChurners = 50000;
constexpr int LeastChurners = 2000;
// Churners come in batches of a hundred every 20 ms, some 5,000 a second: a
// pace the server, sanitized and unoptimised, takes without the chat
// waiting longer than its patience.
constexpr int ChurnBatch = 100;
constexpr auto ChurnPace = 20ms;
constexpr int ChurnerSender = 9;  // the sender number of every churner's text
// Enough readers that a pass is shared with the send threads.
constexpr int Readers = 150;
constexpr auto MostTime = 60s;  // for the chat after it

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

    // Each sends its next text; then all read at once, as the churners'
    // texts come between, until each has the round's texts of the others.
    ::testing::AssertionResult play() {
        const int sequence = played++;
        for (int i = 0; i < ChatterCount; ++i) {
            if (!clients[static_cast<std::size_t>(i)].send(block(i, sequence))) {
                return ::testing::AssertionFailure() << "a chatter's send failed";
            }
        }
        std::vector<pollfd> entries;
        for (TestClient& client : clients) entries.push_back(pollfd{client.descriptor(), POLLIN, 0});
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        for (;;) {
            int lacking = -1;
            for (int i = 0; i < ChatterCount && lacking < 0; ++i) {
                if (!hasRound(i, sequence)) lacking = i;
            }
            if (lacking < 0) return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure() << "chatter " << lacking << " lacks round " << sequence;
            }
            if (poll(entries.data(), entries.size(), 100) <= 0) continue;
            for (int i = 0; i < ChatterCount; ++i) {
                if ((entries[static_cast<std::size_t>(i)].revents & POLLIN) == 0) continue;
                auto taken = take(i, clients[static_cast<std::size_t>(i)].receiveAvailable());
                if (!taken) return taken;
            }
        }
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
    std::vector<TestClient> readers;
    for (int i = 0; i < Readers; ++i) readers.push_back(join("127.0.1." + std::to_string(i + 1)));
    std::atomic<bool> reading{true};
    std::thread draining([&] {
        std::vector<pollfd> entries;
        for (TestClient& reader : readers) entries.push_back(pollfd{reader.descriptor(), POLLIN, 0});
        while (reading) {
            if (poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if ((entries[i].revents & POLLIN) != 0) readers[i].receiveAvailable();
            }
        }
    });
    const auto churnEnds = std::chrono::steady_clock::now() + ChurnTime;
    const auto deadline = churnEnds + MostTime;
    std::atomic<int> churned{0};
    std::atomic<bool> churning{true};
    std::atomic<bool> failed{false};
    std::thread churner([&] {
        for (int i = 0; i < MostChurners && std::chrono::steady_clock::now() < churnEnds; ++i) {
            TestClient client("127.2." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250));
            if (!client.connected()) failed = true;
            // Some speak before they go; half go with a reset.
            if (i % 3 == 0) client.send(block(ChurnerSender, i));
            if (i % 2 == 0) client.close();
            else client.reset();
            churned = i + 1;
            if (i % ChurnBatch == ChurnBatch - 1) std::this_thread::sleep_for(ChurnPace);  // the load's pace
        }
        churning = false;
    });
    while (churning && std::chrono::steady_clock::now() < deadline) {
        auto round = chat.play();
        if (!round) {
            ADD_FAILURE() << round.message();
            break;
        }
    }
    churner.join();
    EXPECT_FALSE(failed) << "a churner could not connect";
    EXPECT_GE(churned, LeastChurners) << "the churn hardly got going";
    for (int more = 0; more < 20; ++more) EXPECT_TRUE(chat.play());
    reading = false;
    draining.join();
    EXPECT_TRUE(server->running()) << "the server ended under the load";
    // A text that did not arrive: what the server said of failures and losses.
    if (::testing::Test::HasFailure()) {
        int shown = 0;
        for (const std::string& line : server->lines()) {
            const bool telling = line.find("failed") != std::string::npos ||
                                 line.find("dropped") != std::string::npos ||
                                 line.find("not shown") != std::string::npos;
            if (telling && ++shown <= 200) std::printf("server: %s\n", line.c_str());
        }
        std::printf("server: %d lines of failures and losses\n", shown);
    }
    std::printf("churn: %d connections came and went during %d rounds of four chatters\n", churned.load(),
                chat.rounds());
}

}  // namespace
}  // namespace quorvel::testing
