// A console that does not take output, or has gone: the relay and the accept
// loop go on, and what the operator missed is counted.

#include "tests/process/serverFixture.h"
#include "tests/process/textStreams.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

namespace quorvel::testing {
namespace {

using SlowConsole = ServerTest;

// Clients that come while nobody reads the console are accepted and served
// both ways; the lines this makes: two connects, two texts, two departures.
void expectLateClientsServed() {
    TestClient x("127.0.0.141"), y("127.0.0.142");
    ASSERT_TRUE(x.connected() && y.connected());
    // y's text is read once y has been taken in, and x came before it.
    ASSERT_TRUE(y.send("y here"));
    EXPECT_EQ(x.receive(6), "y here");
    ASSERT_TRUE(x.send("welcome"));
    EXPECT_EQ(y.receive(7), "welcome");
}

// Enough texts to fill the pipe and the console's own buffer twice over.
constexpr int Rounds = 1000;

TEST_F(SlowConsole, thatIsNotReadHoldsUpNoOneAndIsToldHowManyLinesItMissed) {
    ChatRounds chat(*this, 4, "127.0.0.13");
    const std::size_t before = server->lineCount();
    server->pauseOutput();
    for (int round = 0; round < Rounds; ++round) ASSERT_TRUE(chat.play()) << round;
    expectLateClientsServed();
    // Made while paused: a line per text, and the late clients' six lines.
    const long made = 4L * Rounds + 6;
    server->resumeOutput();
    // Once the console has taken what waited, the count comes; lines made
    // before it may still be dropped.
    auto isNote = [](const std::string& line) { return line.rfind("Console output dropped: ", 0) == 0; };
    ASSERT_TRUE(server->waitFor(isNote, before));
    TestClient witness = join("127.0.0.150");
    ASSERT_TRUE(syncWithRelay(witness));
    const std::vector<std::string> lines = server->lines();
    long seen = 0, dropped = 0, notes = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        long count = 0;
        if (std::sscanf(line.c_str(), "Console output dropped: %ld", &count) == 1) {
            EXPECT_EQ(line, "Console output dropped: " + std::to_string(count) + " lines");
            dropped += count;
            ++notes;
            continue;
        }
        if (line.rfind("sync", 0) == 0 || line == "Client connected: 127.0.0.150") continue;
        bool whole = parseBlock(line).has_value() || line == "y here" || line == "welcome" ||
                     line.rfind("Client connected: 127.0.0.14", 0) == 0 ||
                     line.rfind("Client disconnected: 127.0.0.14", 0) == 0;
        EXPECT_TRUE(whole) << "a cut or strange line of " << line.size() << " bytes";
        ++seen;
    }
    EXPECT_EQ(notes, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(seen + dropped, made);
}

TEST_F(SlowConsole, thatHasGoneEndsNothing) {
    ChatRounds chat(*this, 4, "127.0.0.13");
    server->closeOutput();
    for (int round = 0; round < 200; ++round) ASSERT_TRUE(chat.play()) << round;
    expectLateClientsServed();
    EXPECT_TRUE(server->running());
}

// A request to stop (SIGTERM from a service manager, SIGINT from Ctrl-C):
// the server writes what the console holds within its patience, says on
// standard error how many lines it could not, and exits as a normal stop.
struct StopCase {
    const char* title;
    int signal;
    bool consoleTakesNothing;
};

class Stopping : public ServerTest, public ::testing::WithParamInterface<StopCase> {
public:
    void SetUp() override {
        if (serverTarget().underWine) GTEST_SKIP() << "a Windows console's Ctrl-C does not come from a signal";
        ServerTest::SetUp();
    }
};

TEST_P(Stopping, writesWhatTheConsoleHoldsAndSaysHowManyLinesItCouldNot) {
    const StopCase& c = GetParam();
    ChatRounds chat(*this, 4, "127.0.0.13");
    const std::size_t before = server->lineCount();
    if (c.consoleTakesNothing) server->pauseOutput();
    const int rounds = c.consoleTakesNothing ? Rounds : 50;
    // Every text has been relayed, so its line has been made.
    for (int round = 0; round < rounds; ++round) ASSERT_TRUE(chat.play()) << round;
    ASSERT_EQ(kill(server->pid(), c.signal), 0);
    EXPECT_EQ(server->exitStatus(std::chrono::seconds(10)), 0);
    server->resumeOutput();
    const std::vector<std::string> lines = server->waitForLineCount(SIZE_MAX);
    long seen = 0;
    for (std::size_t i = before; i < lines.size(); ++i) seen += parseBlock(lines[i]) ? 1 : 0;
    const long made = 4L * rounds;
    const std::string error = server->errorOutput();
    if (!c.consoleTakesNothing) {
        EXPECT_EQ(seen, made);
        EXPECT_EQ(error, "");
        return;
    }
    long notWritten = 0;
    ASSERT_EQ(std::sscanf(error.c_str(), "quorvel: stopped; %ld console lines could not be written", &notWritten), 1)
        << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_GT(notWritten, 0);
    EXPECT_GE(seen + notWritten, made) << "lines lost without a word";
}

INSTANTIATE_TEST_SUITE_P(Cases, Stopping,
                         ::testing::Values(StopCase{"TermWithAConsoleThatReads", SIGTERM, false},
                                           StopCase{"TermWithAConsoleThatTakesNothing", SIGTERM, true},
                                           StopCase{"InterruptWithAConsoleThatReads", SIGINT, false},
                                           StopCase{"InterruptWithAConsoleThatTakesNothing", SIGINT, true}),
                         [](const ::testing::TestParamInfo<StopCase>& c) { return std::string(c.param.title); });

}  // namespace
}  // namespace quorvel::testing
