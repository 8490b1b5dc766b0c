// Many readers that never read, beside senders as fast as the relay takes
// their texts: the server's memory stays within its bound, the readers that
// read get every byte in order, and the memory comes back once the stuck
// readers have gone.

#include "tests/process/serverFixture.h"
#include "tests/process/textStreams.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvel::testing {
namespace {

// What all backlogs together may hold, and what the server may need beside
// them: its code, the kernel's view of a thousand sockets, the console's
// buffer, the allocator's slack.
constexpr long TotalBacklogKiB = 64 * 1024;
constexpr long BesideTheBacklogsKiB = 32 * 1024;

using StuckReaders = ServerTest;

TEST_F(StuckReaders, costBoundedMemoryAndTheOthersNothing) {
    constexpr int stuckCount = 1000;
    ChatRounds chat(*this, 4, "127.0.0.13");
    const long baseline = residentKiB(server->pid());
    std::vector<TestClient> stuck;
    for (int i = 0; i < stuckCount; ++i) {
        stuck.push_back(join("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), 4096));
    }
    // Until every stuck reader is losing texts: each gives one line when its
    // losses start.
    std::size_t from = server->lineCount();
    auto isLoss = [](const std::string& line) { return line == BacklogFullLine; };
    long peak = 0;
    while (chat.rounds() < 5000 && server->waitForMatches(isLoss, stuck.size(), from, 0ms) < stuck.size()) {
        ASSERT_TRUE(chat.play());
        if (chat.rounds() % 16 == 0) peak = std::max(peak, residentKiB(server->pid()));
    }
    ASSERT_EQ(server->waitForMatches(isLoss, stuck.size(), from, 0ms), stuck.size()) << chat.rounds() << " rounds";
    for (int more = 0; more < 100; ++more) {
        ASSERT_TRUE(chat.play());
        if (more % 16 == 0) peak = std::max(peak, residentKiB(server->pid()));
    }
    if (!SanitizerBuild) {
        EXPECT_LE(peak - baseline, TotalBacklogKiB + BesideTheBacklogsKiB) << "KiB, baseline " << baseline;
    }

    // They leave: the memory their backlogs held goes back.
    from = server->lineCount();
    for (TestClient& client : stuck) client.reset();
    auto isDeparture = [](const std::string& line) {
        return line == "Connection hardly closed" || line.rfind("Client disconnected: 127.1.", 0) == 0;
    };
    ASSERT_EQ(server->waitForMatches(isDeparture, stuck.size(), from), stuck.size());
    for (int more = 0; more < 10; ++more) ASSERT_TRUE(chat.play());
    const long after = residentKiB(server->pid());
    if (!SanitizerBuild) {
        EXPECT_LE(after - baseline, BesideTheBacklogsKiB) << "KiB after they left";
    }
    std::printf("stuck readers: %d, resident %ld KiB before, %ld KiB at the peak, %ld KiB after they left\n",
                stuckCount, baseline, peak, after);
}

}  // namespace
}  // namespace quorvel::testing
