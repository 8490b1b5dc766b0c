// A soak, bounded in count and time: thousands of clients come and go (some
// after a few bytes, half with a reset) while twenty clients chat. The
// chatters get every text of the others, whole and in order; the server's
// descriptors and memory come back to their level; the server still serves.

#include "tests/process/serverFixture.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr int Chatters = 20;
constexpr int ChurnRounds = 4;
constexpr int ChurnersPerRound = 5000;
constexpr auto ChatPace = 20ms;
// Churn comes in batches of a hundred every 50 ms: some 2,000 a second.
constexpr int ChurnBatch = 100;
constexpr auto ChurnPace = 50ms;

// A chatter's text: "C<sender>:<sequence>;". Churners send "x<n>;", which the
// chatters skip: a text is never cut, since every send is small and whole.
class ChatCheck {
public:
    // Takes what a chatter received; false on a text out of place.
    bool take(const std::string& bytes) {
        pending += bytes;
        for (std::size_t end; (end = pending.find(';')) != std::string::npos; pending.erase(0, end + 1)) {
            int sender = -1, sequence = -1;
            if (pending[0] != 'C') continue;
            if (std::sscanf(pending.c_str(), "C%d:%d", &sender, &sequence) != 2) return false;
            int& last = lastSequence.try_emplace(sender, -1).first->second;
            if (sequence != last + 1) return false;
            last = sequence;
        }
        return true;
    }
    int last(int sender) const {
        auto found = lastSequence.find(sender);
        return found == lastSequence.end() ? -1 : found->second;
    }

private:
    std::string pending;
    std::map<int, int> lastSequence;
};

class Soak : public ServerTest {
protected:
    void chat(std::atomic<bool>& stop) {
        for (int sequence = 0; !stop; ++sequence) {
            for (int i = 0; i < Chatters; ++i) {
                if (!chatters[static_cast<std::size_t>(i)].send("C" + std::to_string(i) + ":" +
                                                                std::to_string(sequence) + ";")) {
                    chatFailed = true;
                }
            }
            sent = sequence;
            std::this_thread::sleep_for(ChatPace);  // the load's pace, not a wait for an event
        }
    }

    void read(std::atomic<bool>& stop) {
        std::vector<pollfd> entries;
        for (TestClient& client : chatters) entries.push_back(pollfd{client.descriptor(), POLLIN, 0});
        while (!stop) {
            if (poll(entries.data(), entries.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if ((entries[i].revents & POLLIN) == 0) continue;
                std::lock_guard<std::mutex> guard(checksLock);
                if (!checks[i].take(chatters[i].receiveAvailable())) chatFailed = true;
            }
        }
    }

    // Connects, sometimes sends a few bytes, closes or resets: one client.
    void churn(int round, int i) {
        std::string address = "127.0." + std::to_string(10 + round * 20 + i / 250) + "." + std::to_string(1 + i % 250);
        TestClient client(address);
        if (!client.connected()) churnFailed = true;
        if (i % 3 == 0) client.send("x" + std::to_string(i) + ";");
        if (i % 2 == 0) client.close();
        else client.reset();
    }

    // Waits until every churner of the rounds so far has come and gone.
    bool churnSettled(std::size_t from, int churners) {
        auto isConnect = [](const std::string& line) { return line.rfind("Client connected: 127.0.", 0) == 0; };
        auto isDeparture = [](const std::string& line) {
            return line == "Connection hardly closed" || line.rfind("Client disconnected: 127.0.", 0) == 0;
        };
        std::size_t count = static_cast<std::size_t>(churners);
        return server->waitForMatches(isConnect, count, from, 120s) >= count &&
               server->waitForMatches(isDeparture, count, from, 120s) >= count;
    }

    std::vector<TestClient> chatters;
    std::vector<ChatCheck> checks;
    std::mutex checksLock;
    std::atomic<bool> chatFailed{false};
    std::atomic<bool> churnFailed{false};
    std::atomic<int> sent{-1};
};

TEST_F(Soak, thousandsComeAndGoWhileTwentyChat) {
    for (int i = 0; i < Chatters; ++i) chatters.push_back(join("127.0.9." + std::to_string(i + 1)));
    checks.resize(Chatters);
    TestClient witness = join("127.0.0.99");
    const pid_t holder = server->socketHolder();
    const int descriptorLevel = openDescriptors(holder);

    std::atomic<bool> stopChat{false}, stopReading{false};
    std::thread talking([&] { chat(stopChat); });
    std::thread reading([&] { read(stopReading); });

    std::vector<long> residentAfterRound;
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < ChurnRounds; ++round) {
        std::size_t from = server->lineCount();
        for (int i = 0; i < ChurnersPerRound; ++i) {
            churn(round, i);
            if (i % ChurnBatch == ChurnBatch - 1) std::this_thread::sleep_for(ChurnPace);  // the load's pace
        }
        ASSERT_TRUE(churnSettled(from, ChurnersPerRound)) << "round " << round;
        ASSERT_TRUE(syncWithRelay(witness));
        EXPECT_EQ(openDescriptors(holder), descriptorLevel) << "round " << round;
        residentAfterRound.push_back(residentKiB(holder));
    }
    stopChat = true;
    talking.join();

    // Every chatter has every text of every other chatter.
    auto allArrived = [&] {
        std::lock_guard<std::mutex> guard(checksLock);
        for (int to = 0; to < Chatters; ++to) {
            for (int from = 0; from < Chatters; ++from) {
                if (from != to && checks[static_cast<std::size_t>(to)].last(from) != sent) return false;
            }
        }
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!allArrived() && !chatFailed && std::chrono::steady_clock::now() < deadline) {
        server->waitForLineCount(server->lineCount() + 1, 100ms);
    }
    stopReading = true;
    reading.join();
    EXPECT_FALSE(chatFailed) << "a chatter's text was lost, cut or out of order";
    EXPECT_FALSE(churnFailed);
    EXPECT_TRUE(allArrived());

    // Memory back to its level: the last round of churn leaves no more than the first.
    ASSERT_EQ(residentAfterRound.size(), static_cast<std::size_t>(ChurnRounds));
    if (!SanitizerBuild) {
        EXPECT_LE(residentAfterRound.back(), residentAfterRound.front() + 256) << "KiB";
    }

    TestClient late = join("127.0.0.101");
    ASSERT_TRUE(chatters[0].send("still serving"));
    EXPECT_EQ(late.receive(13), "still serving");

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("churned", ChurnRounds * ChurnersPerRound);
    RecordProperty("chatTexts", (sent + 1) * Chatters);
    std::printf("soak: %d connections churned, %d texts among %d chatters, each to %d others, in %llds; "
                "resident %ld KiB after the first round, %ld KiB after the last\n",
                ChurnRounds * ChurnersPerRound, (sent + 1) * Chatters, Chatters, Chatters - 1,
                static_cast<long long>(seconds.count()), residentAfterRound.front(), residentAfterRound.back());
}

}  // namespace
}  // namespace quorvel::testing
