// Faults on the clients' side: none of them ends the server or costs a byte
// to the clients that read.

#include "tests/e2e/serverFixture.h"
#include "tests/e2e/textStreams.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quorvel::testing {
namespace {

using Faults = ServerTest;

TEST_F(Faults, aPeerThatResetsWhileItsBacklogIsFullHurtsNoOne) {
    ChatRounds chat(*this, 4, "127.0.0.13");
    TestClient stuck = join("127.0.0.120", 4096);
    ASSERT_TRUE(chat.playUntil(*server, BacklogFullLine, 20000));
    std::size_t from = server->lineCount();
    stuck.reset();
    EXPECT_TRUE(sawLine(resetLine("127.0.0.120"), from));
    for (int more = 0; more < 100; ++more) ASSERT_TRUE(chat.play());
    EXPECT_TRUE(server->running());
}

// A client in a process of its own, killed while the server is sending to it.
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

TEST_F(Faults, aPeerThatVanishesMidSendHurtsNoOne) {
    ChatRounds chat(*this, 4, "127.0.0.13");
    std::size_t from = server->lineCount();
    VanishingPeer peer("127.0.0.121");
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(sawLine("Client connected: 127.0.0.121", from));
    // Enough to fill its socket: the server has bytes on their way to it.
    for (int round = 0; round < 600; ++round) ASSERT_TRUE(chat.play());
    from = server->lineCount();
    peer.vanish();
    EXPECT_TRUE(server->waitFor(
        [](const std::string& line) {
            return line == "Connection hardly closed" || line == "Client disconnected: 127.0.0.121";
        },
        from));
    for (int more = 0; more < 100; ++more) ASSERT_TRUE(chat.play());
    EXPECT_TRUE(server->running());
}

// Bytes of one sender at full speed, without a zero byte.
std::string burstOf(std::size_t size) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
    return bytes;
}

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

}  // namespace
}  // namespace quorvel::testing
