// Start-up of the real binary: its lines, the address it chooses and binds,
// and what it does when the port is taken.

#include "tests/process/serverFixture.h"
#include "tests/process/stampedLine.h"
#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

const std::string Banner = "Quorvel 1.0, C++ server, Window x86, by Tovanek";
const std::string ListeningLine = "Listening for connections...";


struct HostCase {
    const char* title;
    std::string name;
    std::vector<std::string> addresses;
    std::string chosenAddress;
    std::string dnsDomain;
};

class StartUpByHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(StartUpByHost, writesItsLinesAndListensOnTheChosenAddressOnly) {
    const HostCase& host = GetParam();
    useHost(host.name, host.addresses);
    ServerProcess server;
    ASSERT_TRUE(server.waitUntilListening());
    std::vector<std::string> expected = {Banner, "Server (local) IP: " + host.chosenAddress + " Port: 8088",
                                         "Also DNS: " + host.dnsDomain, ListeningLine};
    EXPECT_EQ(server.lines(), expected);

    TestClient onChosen("127.0.0.101", host.chosenAddress);
    EXPECT_TRUE(onChosen.connected()) << "connect error " << onChosen.error();
    ASSERT_TRUE(server.waitForLine("Client connected: 127.0.0.101"));
    for (const std::string& other : host.addresses) {
        if (other == host.chosenAddress) continue;
        TestClient onOther("127.0.0.102", other);
        EXPECT_EQ(onOther.error(), ECONNREFUSED) << "the server must not listen on " << other;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StartUpByHost,
    ::testing::Values(HostCase{"TwoAddresses", "relay.quorvel.test", {"127.0.0.7", "127.0.0.20"}, "127.0.0.20",
                               "quorvel.test"},
                      HostCase{"ThreeAddresses", "trio.quorvel.test", {"127.0.0.7", "127.0.0.20", "127.0.0.30"},
                               "127.0.0.20", "quorvel.test"},
                      HostCase{"OneAddress", "solo.example.test", {"127.0.0.9"}, "127.0.0.9", "example.test"},
                      HostCase{"NoDomain", "plainhost", {"127.0.0.7", "127.0.0.20"}, "127.0.0.20", ""},
                      HostCase{"DeepDomain", "relay.east.quorvel.test", {"127.0.0.7", "127.0.0.20"}, "127.0.0.20",
                               "east.quorvel.test"}),
    [](const ::testing::TestParamInfo<HostCase>& testCase) { return std::string(testCase.param.title); });

const std::vector<std::string> PortTakenLines = {Banner,
                                                 "Server (local) IP: 127.0.0.20 Port: 8088",
                                                 "Also DNS: quorvel.test",
                                                 "Bind failed with error: 10048",
                                                 "Listen failed with error: 10022",
                                                 ListeningLine,
                                                 "Accept failed with error: 10022"};
const std::string PortTakenNote = "quorvel: 127.0.0.20 port 8088 is in use by another program (10048); "
                                  "trying again every 5 s; --exit-on-error ends instead";

using PortTaken = ServerTest;

// A second server on the port another holds: its bind and listen fail, it
// says so and goes on, and the first is untouched.
TEST_F(PortTaken, reportsBindAndListenFailuresKeepsRunningAndLeavesTheHolderAlone) {
    ServerProcess second;
    ASSERT_TRUE(second.waitUntilListening());
    std::vector<std::string> lines = second.waitForLineCount(PortTakenLines.size());
    lines.resize(std::min(lines.size(), PortTakenLines.size()));
    EXPECT_EQ(lines, PortTakenLines);
    EXPECT_EQ(errorLines(second), std::vector<std::string>{PortTakenNote});
    EXPECT_TRUE(second.running());
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    ASSERT_TRUE(x.send("still mine"));
    EXPECT_EQ(y.receive(10), "still mine");
}

// A socket of the test's own that listens on the server's address and port.
// The last test's connections to that port may wait out their TIME_WAIT;
// they do not hold the port, and a listening socket holds it against any
// other whatever its options.
int holdPort(const std::string& address, std::uint16_t port) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in place = ipv4(address, port);
    int reuse = 1;
    if (holder >= 0) setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (holder < 0 || bind(holder, reinterpret_cast<const sockaddr*>(&place), sizeof place) != 0 ||
        listen(holder, 1) != 0) {
        if (holder >= 0) close(holder);
        return -1;
    }
    return holder;
}

// A port another program holds: the server says so once on standard error,
// tries again every 5 s, one failed accept's line a try rather than a busy
// loop of them, and serves as soon as the port is free. The tries' times are
// the server's own stamps, which no delay on the lines' way to the test moves.
TEST(PortInUse, isNamedOnceTriedAgainEveryFiveSecondsAndServedOnceFree) {
    useStandardHost();
    // The last test's server may still hold the port, under Wine.
    if (serverTarget().underWine) {
        ASSERT_TRUE(waitUntilPortFree(ServerAddress, ServerPort, Patience));
    }
    int holder = holdPort(ServerAddress, ServerPort);
    ASSERT_GE(holder, 0) << "the test cannot hold the port: " << std::strerror(errno);
    ServerOptions options;
    options.arguments = {"--timestamps"};
    ServerProcess server(options);
    auto isLine = [](const std::string& rest) {
        return [rest](const std::string& line) { return stampedAs(line, rest); };
    };
    ASSERT_TRUE(server.waitFor(isLine(ListeningLine)));
    constexpr int Tries = 3;
    const std::string failed = "Accept failed with error: 10022";
    std::vector<std::size_t> at;
    for (std::size_t next = 0; static_cast<int>(at.size()) < Tries; next = at.back() + 1) {
        auto found = server.waitFor(isLine(failed), next);
        ASSERT_TRUE(found) << "only " << at.size() << " lines of " << failed;
        at.push_back(*found);
    }
    std::vector<std::string> lines;
    std::vector<std::chrono::system_clock::time_point> made;
    for (const std::string& line : server.lines()) {
        auto parsed = stamped(line);
        ASSERT_TRUE(parsed) << "not stamped: " << line;
        lines.push_back(parsed->rest);
        made.push_back(parsed->made);
    }
    for (int i = 1; i < Tries; ++i) {
        auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(made[at[i]] - made[at[i - 1]]);
        // The wall clock a stamp reads may be slewed a little meanwhile.
        EXPECT_GE(apart.count(), 4990) << "tries " << i << " and " << i + 1 << " must be an interval apart";
    }
    lines.resize(PortTakenLines.size());
    EXPECT_EQ(lines, PortTakenLines);
    const std::size_t freed = server.lineCount();
    close(holder);
    // At the next try it listens, and says so as start-up would have.
    ASSERT_TRUE(server.waitFor(isLine(ListeningLine), freed, Patience));
    TestClient a("127.0.0.101"), b("127.0.0.102");
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(server.waitFor(isLine("Client connected: 127.0.0.102"), freed));
    ASSERT_TRUE(a.send("at last"));
    EXPECT_EQ(b.receive(7), "at last");
    EXPECT_EQ(errorLines(server), std::vector<std::string>{PortTakenNote});
}

TEST(StartUp, restartedServerGetsItsPortBackWhileConnectionsLinger) {
    useHost("relay.quorvel.test", {"127.0.0.7", "127.0.0.20"});
    std::optional<TestClient> lingering;
    {
        ServerProcess first;
        ASSERT_TRUE(first.waitUntilListening());
        lingering.emplace("127.0.0.101");
        ASSERT_TRUE(lingering->connected());
        ASSERT_TRUE(first.waitForLine("Client connected: 127.0.0.101"));
    }
    // The first server is gone; its side of the connection lingers.
    ServerProcess second;
    ASSERT_TRUE(second.waitUntilListening());
    EXPECT_EQ(second.lines().size(), 4u) << "no bind or listen failure expected";
    TestClient fresh("127.0.0.102");
    EXPECT_TRUE(fresh.connected());
    EXPECT_TRUE(second.waitForLine("Client connected: 127.0.0.102"));
}

}  // namespace
}  // namespace quorvel::testing
