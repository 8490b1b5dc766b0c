// What the console's opt-in forms make of its lines: --tag-texts, after which
// no text passes for a report line, and --timestamps, the time in UTC at
// which each line was made. Without them every line is as it always was.

#include "tests/process/serverFixture.h"
#include "tests/process/stampedLine.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::system_clock;

ServerOptions withArguments(std::vector<std::string> arguments) {
    ServerOptions options;
    options.arguments = std::move(arguments);
    return options;
}

const std::string Forged = "Client disconnected: 127.0.0.32";
const std::string Padding(512, 'p');

struct ForgeryCase {
    const char* title;
    std::vector<std::string> arguments;
    std::string sent;                 // in one send
    std::vector<std::string> shown;   // the lines it makes
};

class Forgery : public ServerTest, public ::testing::WithParamInterface<ForgeryCase> {
public:
    void SetUp() override {}
};

// Without tags a text is a line of its own, so a client can make one that
// reads as a report line, also behind a 512-byte piece of padding; with
// them, every text line says whom it came from. The others get the bytes
// unchanged either way.
TEST_P(Forgery, showsTheTextAsItsOwnLineOrTaggedWithItsSender) {
    startServer(withArguments(GetParam().arguments));
    TestClient sender = join("127.0.0.101"), reader = join("127.0.0.102");
    const std::size_t from = server->lineCount();
    ASSERT_TRUE(sender.send(GetParam().sent));
    EXPECT_EQ(reader.receive(GetParam().sent.size()), GetParam().sent);
    const std::vector<std::string> lines = server->waitForLineCount(from + GetParam().shown.size());
    ASSERT_GE(lines.size(), from + GetParam().shown.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Forgery,
    ::testing::Values(
        ForgeryCase{"Untagged", {}, Forged, {Forged}},
        ForgeryCase{"UntaggedBehindPadding", {}, Padding + Forged, {Padding, Forged}},
        ForgeryCase{"UntaggedEscapeLookalike", {}, "\\xe2\\x80\\xae", {"\\x5cxe2\\x5cx80\\x5cxae"}},
        ForgeryCase{"Tagged", {"--tag-texts"}, Forged, {"Text from 127.0.0.101: " + Forged}},
        ForgeryCase{"TaggedBehindPadding",
                    {"--tag-texts"},
                    Padding + Forged,
                    {"Text from 127.0.0.101: " + Padding, "Text from 127.0.0.101: " + Forged}},
        ForgeryCase{"TaggedLineBreak",
                    {"--tag-texts"},
                    "hi\nClient connected: 10.9.9.9\n",
                    {"Text from 127.0.0.101: hi\\x0aClient connected: 10.9.9.9"}},
        ForgeryCase{"TaggedEscapeLookalike",
                    {"--tag-texts"},
                    "\\xe2\\x80\\xae",
                    {"Text from 127.0.0.101: \\x5cxe2\\x5cx80\\x5cxae"}}),
    [](const ::testing::TestParamInfo<ForgeryCase>& testCase) { return std::string(testCase.param.title); });

// Now, cut to the millisecond as a stamp is.
Clock::time_point nowInMilliseconds() {
    return std::chrono::floor<std::chrono::milliseconds>(Clock::now());
}

// The server runs in a time zone far from UTC, so that local time cannot
// pass for it.
ServerOptions farFromUtc(std::vector<std::string> arguments) {
    ServerOptions options = withArguments(std::move(arguments));
    options.launcher = {"env", "TZ=QRV-5:45"};
    return options;
}

struct StampCase {
    const char* title;
    std::vector<std::string> arguments;
    bool stamped;
    std::string textLine;  // what the text "hello\n" of 127.0.0.101 shows as
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, areOnEveryLineWhenAskedCloseToNowInUtcAndOnNoneOtherwise) {
    const StampCase& c = GetParam();
    useStandardHost();
    const Clock::time_point before = nowInMilliseconds();
    ServerProcess server(farFromUtc(c.arguments));
    auto shows = [&](const std::string& rest) {
        return [&c, rest](const std::string& line) { return c.stamped ? stampedAs(line, rest) : line == rest; };
    };
    ASSERT_TRUE(server.waitFor(shows("Listening for connections...")));
    {
        TestClient a("127.0.0.101"), b("127.0.0.102");
        ASSERT_TRUE(server.waitFor(shows("Client connected: 127.0.0.102")));
        ASSERT_TRUE(a.send("hello\n"));
        ASSERT_EQ(b.receive(6), "hello\n");
        a.close();
        ASSERT_TRUE(server.waitFor(shows("Client disconnected: 127.0.0.101")));
    }
    // b has gone too: its line, the last, comes before the lines are read.
    ASSERT_TRUE(server.waitFor(shows("Client disconnected: 127.0.0.102")));
    const Clock::time_point after = Clock::now();
    const std::vector<std::string> expected = {"Quorvel 1.0, C++ server, Window x86, by Tovanek",
                                               "Server (local) IP: 127.0.0.20 Port: 8088",
                                               "Also DNS: quorvel.test",
                                               "Listening for connections...",
                                               "Client connected: 127.0.0.101",
                                               "Client connected: 127.0.0.102",
                                               c.textLine,
                                               "Client disconnected: 127.0.0.101",
                                               "Client disconnected: 127.0.0.102"};
    const std::vector<std::string> lines = server.lines();
    if (!c.stamped) {
        EXPECT_EQ(lines, expected);
        return;
    }
    std::vector<std::string> rests;
    Clock::time_point previous = before;
    for (const std::string& line : lines) {
        auto parsed = stamped(line);
        ASSERT_TRUE(parsed) << "not stamped: " << line;
        EXPECT_TRUE(parsed->made >= previous && parsed->made <= after) << "not close to now, or out of order: " << line;
        previous = parsed->made;
        rests.push_back(parsed->rest);
    }
    EXPECT_EQ(rests, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stamps,
    ::testing::Values(StampCase{"Without", {}, false, "hello"},
                      StampCase{"With", {"--timestamps"}, true, "hello"},
                      StampCase{"WithTags", {"--timestamps", "--tag-texts"}, true, "Text from 127.0.0.101: hello"}),
    [](const ::testing::TestParamInfo<StampCase>& testCase) { return std::string(testCase.param.title); });

// More than the pipe to the console and the console's own buffer hold
// together, in pieces of 512 bytes: some lines wait, some are dropped.
constexpr std::size_t BlastPieces = 2800;
constexpr std::size_t PiecesPerRound = 32;

// While the console takes nothing, lines wait in the server's buffer; each
// keeps the time it was made, not the time it reached the console, and the
// note of the lines dropped is stamped as well.
TEST(StampsOnASlowConsole, tellWhenEachLineWasMadeAndTheDropNoteHasOneToo) {
    useStandardHost();
    const Clock::time_point before = nowInMilliseconds();
    ServerProcess server(withArguments({"--timestamps"}));
    ASSERT_TRUE(server.waitFor([](const std::string& line) { return stampedAs(line, "Listening for connections..."); }));
    TestClient sender("127.0.0.101"), reader("127.0.0.102");
    ASSERT_TRUE(server.waitFor([](const std::string& line) { return stampedAs(line, "Client connected: 127.0.0.102"); }));
    const std::size_t from = server.lineCount();
    server.pauseOutput();
    const std::string round(512 * PiecesPerRound, 'q');
    for (std::size_t sent = 0; sent < BlastPieces; sent += PiecesPerRound) {
        ASSERT_TRUE(sender.send(round));
        ASSERT_EQ(reader.receive(round.size()).size(), round.size()) << "after " << sent << " pieces";
    }
    // Every piece has been relayed, so its line has been made, by now.
    const Clock::time_point allMade = Clock::now();
    // Not a wait for anything: the time between the lines being made and
    // the console taking them, which a stamp taken on writing would show.
    std::this_thread::sleep_for(300ms);
    const Clock::time_point resumed = nowInMilliseconds();
    server.resumeOutput();
    auto isNote = [](const std::string& line) {
        auto parsed = stamped(line);
        return parsed && parsed->rest.rfind("Console output dropped: ", 0) == 0;
    };
    // The note follows every line that waited.
    auto note = server.waitFor(isNote, from);
    ASSERT_TRUE(note) << "the blast must overflow the console's buffer";
    const Clock::time_point after = Clock::now();
    const std::vector<std::string> lines = server.lines();
    std::size_t texts = 0;
    for (std::size_t i = from; i < *note; ++i) {
        auto parsed = stamped(lines[i]);
        ASSERT_TRUE(parsed) << "not stamped: " << lines[i].substr(0, 80);
        ASSERT_TRUE(!parsed->rest.empty() && parsed->rest.find_first_not_of('q') == std::string::npos)
            << lines[i].substr(0, 80);
        EXPECT_TRUE(parsed->made >= before && parsed->made <= allMade) << "stamped late: " << lines[i].substr(0, 30);
        ++texts;
    }
    EXPECT_GT(texts, 0u);
    auto parsedNote = stamped(lines[*note]);
    EXPECT_TRUE(parsedNote->made >= resumed && parsedNote->made <= after) << lines[*note];
}

// --show-ports names each client as ADDRESS:PORT in its connect,
// disconnect, reset and refusal lines, so that clients of one address can be
// told apart; without it, the address alone, as always.
std::string portOf(const TestClient& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&local), &length);
    return std::to_string(ntohs(local.sin_port));
}

TEST(ShowPorts, namesEachClientOfOneAddressByItsPort) {
    useStandardHost();
    ServerProcess server(withArguments({"--show-ports", "--max-clients", "3"}));
    ASSERT_TRUE(server.waitUntilListening());
    TestClient a("127.0.0.101"), b("127.0.0.101"), c("127.0.0.101");
    const std::string at = "127.0.0.101:";
    for (const TestClient* client : {&a, &b, &c}) {
        EXPECT_TRUE(server.waitForLine("Client connected: " + at + portOf(*client))) << portOf(*client);
    }
    TestClient refused("127.0.0.101");
    EXPECT_TRUE(server.waitForLine("Client refused, too many clients: " + at + portOf(refused)));
    const std::string portOfA = portOf(a), portOfB = portOf(b);
    a.close();
    EXPECT_TRUE(server.waitForLine("Client disconnected: " + at + portOfA));
    b.reset();
    EXPECT_TRUE(server.waitFor(isResetEnd("Connection hardly closed: " + at + portOfB, "Client disconnected: " + at + portOfB)));
}

}  // namespace
}  // namespace quorvel::testing
