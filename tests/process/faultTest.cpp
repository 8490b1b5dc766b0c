// Faults on the clients' side: none of them ends the server or costs a byte
// to the clients that read.

#include "tests/process/serverFixture.h"
#include "tests/process/textStreams.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quorvel::testing {
namespace {

// A client in a process of its own that connects with a small receive
// buffer and never reads, until it is killed.
class VanishingPeer {
public:
    explicit VanishingPeer(const std::string& sourceAddress) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child = fork();
        if (child == 0) {
            TestClient client(sourceAddress, ServerAddress, ServerPort, 4096);
            char done = client.connected() ? 1 : 0;
            if (write(ready[1], &done, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char done = 0;
        connected = read(ready[0], &done, 1) == 1 && done == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~VanishingPeer() { vanish(); }
    void vanish() {
        if (child <= 0) return;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
    bool connected = false;

private:
    pid_t child = -1;
};

// What becomes of a reader that stopped reading while four others chat
// through its backlog's limit.
enum class Fate { ReadsAgain, Resets, IsKilled };

struct StuckPeerCase {
    const char* title;
    Fate fate;
};

class StuckPeer : public ServerTest, public ::testing::WithParamInterface<StuckPeerCase> {
protected:
    static constexpr int Senders = 4;
    static constexpr int MostRounds = 20000;
    static constexpr const char* Address = "127.0.0.120";

    // Whole texts in order, and soon texts sent after it began to read again.
    void expectServedAgain(TestClient& stuck, ChatRounds& chat) {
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
};

TEST_P(StuckPeer, costsTheOthersNothingWhateverBecomesOfIt) {
    const Fate fate = GetParam().fate;
    ChatRounds chat(*this, Senders, "127.0.0.13");
    std::unique_ptr<TestClient> stuck;
    std::unique_ptr<VanishingPeer> vanishing;
    std::size_t from = server->lineCount();
    if (fate == Fate::IsKilled) {
        vanishing = std::make_unique<VanishingPeer>(Address);
        ASSERT_TRUE(vanishing->connected);
        ASSERT_TRUE(sawLine("Client connected: " + std::string(Address), from));
    } else {
        stuck = std::make_unique<TestClient>(join(Address, 4096));
    }
    ASSERT_TRUE(chat.playUntil(*server, BacklogFullLine, MostRounds)) << "the stuck reader's backlog never filled";
    for (int more = 0; more < 50; ++more) ASSERT_TRUE(chat.play());
    from = server->lineCount();
    switch (fate) {
    case Fate::ReadsAgain:
        expectServedAgain(*stuck, chat);
        break;
    case Fate::Resets:
        stuck->reset();
        EXPECT_TRUE(server->waitFor(isResetEnd(Address), from));
        break;
    case Fate::IsKilled:
        vanishing->vanish();
        EXPECT_TRUE(server->waitFor(
            [](const std::string& line) {
                return line == "Connection hardly closed" || line == "Client disconnected: " + std::string(Address);
            },
            from));
        break;
    }
    for (int more = 0; more < 100; ++more) ASSERT_TRUE(chat.play());
    EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(Fates, StuckPeer,
                         ::testing::Values(StuckPeerCase{"ReadsAgain", Fate::ReadsAgain},
                                           StuckPeerCase{"Resets", Fate::Resets},
                                           StuckPeerCase{"IsKilled", Fate::IsKilled}),
                         [](const ::testing::TestParamInfo<StuckPeerCase>& c) { return std::string(c.param.title); });

// Bytes of one sender at full speed, without a zero byte.
std::string burstOf(std::size_t size) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
    return bytes;
}

using Faults = ServerTest;

TEST_F(Faults, aBurstFarLargerThanTheKernelsBuffersReachesEveryReaderThatReads) {
    constexpr std::size_t BurstSize = 4 << 20;
    TestClient sender = join("127.0.0.101"), reader = join("127.0.0.102");
    TestClient stopped = join("127.0.0.103", 4096);
    TestClient quiet = join("127.0.0.104");  // reads, never sends
    const std::string burst = burstOf(BurstSize);
    std::thread sending([&] { EXPECT_TRUE(sender.send(burst)); });
    std::string quietGot;
    std::thread quietReading([&] { quietGot = quiet.receive(BurstSize, 120s); });
    std::string got = reader.receive(BurstSize, 120s);
    sending.join();
    quietReading.join();
    EXPECT_EQ(got.size(), BurstSize);
    EXPECT_TRUE(got == burst) << "the reader's stream differs from the sender's";
    EXPECT_TRUE(quietGot == burst) << quietGot.size() << " bytes";
    EXPECT_TRUE(server->running());
}

// A client that vanishes without a word (its machine switched off: every
// packet from and to it dropped) keeps a place only until keepalive finds it
// gone, in a quiet room and in one where texts are on their way to it.
struct VanishedCase {
    const char* title;
    bool textsOnTheirWay;
};

class Vanished : public ServerTest, public ::testing::WithParamInterface<VanishedCase> {
public:
    void SetUp() override {}
    void TearDown() override {
        restoreTraffic();
        ServerTest::TearDown();
    }
};

TEST_P(Vanished, aClientThatVanishedFreesItsPlace) {
    // Wine 8 takes the keepalive's timings but not TCP_MAXRT, so there texts
    // on their way to a vanished client are retransmitted as long as Linux
    // does by itself (some fifteen minutes); Windows takes it.
    if (GetParam().textsOnTheirWay && serverTarget().underWine) GTEST_SKIP() << "Wine 8 has no TCP_MAXRT";
    ServerOptions options;
    options.arguments = {"--max-clients", "2", "--keepalive", "4"};
    startServer(options);
    TestClient gone = join("127.0.0.150"), other = join("127.0.0.151");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(silenceAddress("127.0.0.150"));
    if (GetParam().textsOnTheirWay) {
        ASSERT_TRUE(other.send("into the void"));
    }
    auto isGone = [](const std::string& line) {
        return line == "Client disconnected: 127.0.0.150" || line == "Recv failed with error: 10060";
    };
    ASSERT_TRUE(server->waitFor(isGone, from)) << "the vanished client still holds its place";
    auto disconnected = [](const std::string& line) { return line == "Client disconnected: 127.0.0.150"; };
    ASSERT_TRUE(server->waitFor(disconnected, from));
    ASSERT_TRUE(syncWithRelay(other));
    TestClient next = join("127.0.0.152");
    ASSERT_TRUE(next.send("a place again"));
    EXPECT_EQ(other.receive(13), "a place again");
}

INSTANTIATE_TEST_SUITE_P(Cases, Vanished,
                         ::testing::Values(VanishedCase{"QuietRoom", false}, VanishedCase{"TextsOnTheirWay", true}),
                         [](const ::testing::TestParamInfo<VanishedCase>& c) { return std::string(c.param.title); });

}  // namespace
}  // namespace quorvel::testing
