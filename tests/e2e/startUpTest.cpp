// Start-up of the real binary: its lines, the address it chooses and binds,
// and what it does when the port is taken.

#include "tests/e2e/serverFixture.h"
#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::testing {
namespace {

// Runs the server as a child process and compares what it prints and which loopback addresses it
// answers on with values worked out by hand. Each case sets the host's name and addresses before
// it creates a ServerProcess, directly or through the fixture, then waits for the listening line
// before it reads output or connects. The parameterized cases vary the host, the PortTaken case
// runs a second server beside the fixture's, and the last case runs two in turn.
const std::string Banner = "Quorvel 1.0, C++ server, Window x86, by Tovanek";
const std::string ListeningLine = "Listening for connections...";


struct HostCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* title;
    std::string name;
    std::vector<std::string> addresses;
    // The second address where the host has several, even with three; otherwise the only one.
    std::string chosenAddress;
    // The name after its first dot: "relay.east.quorvel.test" gives "east.quorvel.test", and
    // "plainhost" gives an empty string.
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
    // Compared before any client connects, since a connection would add a line.
    EXPECT_EQ(server.lines(), expected);

    TestClient onChosen("127.0.0.101", host.chosenAddress);
    EXPECT_TRUE(onChosen.connected()) << "connect error " << onChosen.error();
    ASSERT_TRUE(server.waitForLine("Client connected: 127.0.0.101"));
    // With a single address the loop checks nothing.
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

using PortTaken = ServerTest;

// A second server on the port another holds: its bind and listen fail, it
// says so and goes on, its failed accepts are paced, and the first is
// untouched.
TEST_F(PortTaken, reportsBindAndListenFailuresKeepsRunningAndLeavesTheHolderAlone) {
    ServerProcess second;
    ASSERT_TRUE(second.waitUntilListening());
    std::vector<std::string> expected = {Banner,
                                         "Server (local) IP: 127.0.0.20 Port: 8088",
                                         "Also DNS: quorvel.test",
                                         "Bind failed with error: 10048",
                                         "Listen failed with error: 10022",
                                         ListeningLine};
    std::vector<std::string> lines = second.lines();
    // Accept failures keep adding lines after these six, so the rest is cut off; a shorter output
    // keeps its length and fails the comparison.
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);
    expectPaced(second, "Accept failed with error: 10022", 0);
    EXPECT_TRUE(second.running());
    // join waits for the connect lines on the fixture's server, which shows that the holder of the
    // port, not second, took both clients.
    TestClient x = join("127.0.0.101"), y = join("127.0.0.102");
    ASSERT_TRUE(x.send("still mine"));
    EXPECT_EQ(y.receive(10), "still mine");
}

TEST(StartUp, restartedServerGetsItsPortBackWhileConnectionsLinger) {
    useHost("relay.quorvel.test", {"127.0.0.7", "127.0.0.20"});
    // Declared outside the block so that the client's end stays open when first is destroyed.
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
    // The listening line comes even after a failed bind, so waiting for it proves nothing about
    // the port; the two failure lines would make six instead of four.
    EXPECT_EQ(second.lines().size(), 4u) << "no bind or listen failure expected";
    TestClient fresh("127.0.0.102");
    EXPECT_TRUE(fresh.connected());
    EXPECT_TRUE(second.waitForLine("Client connected: 127.0.0.102"));
}

}  // namespace
}  // namespace quorvel::testing
