// The test network itself, as the cluster suites rely on it: the tester
// reaches every host, every host knows its own name and the others', NATS
// servers route to each other, a cut separates exactly the hosts it names,
// and down leaves nothing behind.

#include "tests/support/natsServer.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testClient.h"
#include "tests/support/testNetwork.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

const std::vector<std::string> RelayHosts = {"alpha", "bravo", "charlie"};
const std::vector<std::string> NatsHosts = {"nats1", "nats2", "nats3"};
// Nothing listens there: a host that is reached refuses the connection.
constexpr std::uint16_t Unserved = 9;
// How long a host that should not answer is given to answer all the same.
constexpr std::chrono::milliseconds Silence = 1500ms;

std::vector<std::string> everyHost() {
    std::vector<std::string> hosts = RelayHosts;
    hosts.insert(hosts.end(), NatsHosts.begin(), NatsHosts.end());
    return hosts;
}

// Each line's words, one space apart: getent pads with spaces.
std::vector<std::string> normalLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream words(line);
        std::string normal;
        for (std::string word; words >> word;) normal += (normal.empty() ? "" : " ") + word;
        lines.push_back(normal);
    }
    return lines;
}

// A connect from one host (or the tester) to another, and what it must find.
struct Path {
    std::string from;  // a host, or "tester"
    std::string to;
    std::uint16_t port;
    Reach expected;
};

// Interest in a subject reaches the other servers of a cluster a moment after
// the SUB: the publisher sends again until the subscriber has the message.
bool heardAcross(NatsClient& publisher, NatsClient& subscriber, const std::string& subject,
                 const std::string& payload) {
    auto deadline = std::chrono::steady_clock::now() + NatsPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!publisher.publish(subject, payload)) return false;
        for (;;) {
            std::optional<NatsMessage> message = subscriber.nextMessage(100ms);
            if (!message) break;
            if (message->subject == subject) return message->payload == payload;
        }
    }
    return false;
}

// Until the process has become the named program (a launcher execs it in the end).
bool becomes(pid_t process, const std::string& program) {
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == program) return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

class NetworkTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { network = std::make_unique<TestNetwork>(everyHost()); }
    static void TearDownTestSuite() { network.reset(); }

    void SetUp() override { ASSERT_TRUE(network->isUp()) << network->failure(); }
    // A test that fails halfway leaves no cut to the next one.
    void TearDown() override {
        for (const std::string& host : everyHost()) network->heal(host);
    }

    static Reach reach(const Path& path, std::chrono::milliseconds patience) {
        std::string address = network->address(path.to);
        if (path.from == "tester") return reachFromTester(address, path.port, patience);
        return network->reach(path.from, address, path.port, patience);
    }

    // All at once: each one that must stay unanswered takes its full Silence.
    static void expectPaths(const std::vector<Path>& paths) {
        std::vector<std::future<Reach>> found;
        for (const Path& path : paths) {
            auto patience = path.expected == Reach::TimedOut ? Silence : Patience;
            found.push_back(std::async(std::launch::async, [path, patience] { return reach(path, patience); }));
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Reach reached = found[i].get();
            EXPECT_EQ(reached, paths[i].expected) << paths[i].from << " -> " << paths[i].to << ":" << paths[i].port
                                                   << " " << reachName(reached);
        }
    }

    static std::unique_ptr<TestNetwork> network;
};

std::unique_ptr<TestNetwork> NetworkTest::network;

TEST_F(NetworkTest, TesterReachesEveryHostAndNoOtherAddress) {
    for (const std::string& host : everyHost()) {
        EXPECT_EQ(reachFromTester(network->address(host), Unserved, Patience), Reach::Refused) << host;
    }
    // From the addresses the tester's clients take, too.
    EXPECT_EQ(reachFromTester(network->address("alpha"), Unserved, Patience,
                              testerClientAddress(TesterClientAddresses - 1)),
              Reach::Refused);
    // In the range, but no host's: nobody answers.
    EXPECT_NE(reachFromTester("198.18.1.200", Unserved, Silence), Reach::Refused);
}

TEST_F(NetworkTest, EveryHostHasItsOwnNameAndAddressAndResolvesTheOthers) {
    std::string names;
    for (const std::string& host : everyHost()) names += " " + host;
    const std::string probe = "hostname; ip -o -4 addr show | awk '{ print $2, $4 }'; getent hosts" + names +
                              "; getent hosts outside.invalid || echo unresolved";
    for (const std::string& host : everyHost()) {
        std::vector<std::string> expected = {host, "lo 127.0.0.1/8", "eth0 " + network->address(host) + "/15"};
        for (const std::string& other : everyHost()) {
            expected.push_back(network->address(other) + " " + other + ".quorvel.test " + other);
        }
        expected.push_back("unresolved");
        CommandResult result = network->run(host, {"sh", "-c", probe});
        EXPECT_EQ(result.status, 0) << host << ": " << result.errors;
        EXPECT_EQ(normalLines(result.output), expected) << host;
    }
}

TEST_F(NetworkTest, RelayStartedThroughTheLauncherServesOnItsHost) {
    if (serverTarget().program.empty()) GTEST_SKIP() << "no --server given";
    // quorvel.exe needs its host's own Wine, which the cluster suite's relays get.
    if (serverTarget().underWine) GTEST_SKIP() << "under Wine a relay starts through its host's Wine";
    ServerOptions options;
    options.launcher = network->launcher("bravo");
    ServerProcess relay(options);
    ASSERT_TRUE(relay.waitUntilListening()) << relay.errorOutput();
    std::vector<std::string> lines = relay.lines();
    EXPECT_EQ(lines.at(1), "Server (local) IP: " + network->address("bravo") + " Port: 8088");
    EXPECT_EQ(lines.at(2), "Also DNS: quorvel.test");
    TestClient client(testerClientAddress(7), network->address("bravo"));
    ASSERT_TRUE(client.connected()) << client.error();
    EXPECT_TRUE(relay.waitForLine("Client connected: " + testerClientAddress(7)));
    relay.stop();
    EXPECT_TRUE(client.endedByServer());
}

TEST_F(NetworkTest, ClusterCarriesMessagesBetweenItsServersAndTakesARestartedOneBack) {
    NatsCluster cluster(*network, NatsHosts);
    ASSERT_TRUE(cluster.waitReady()) << cluster.log();
    std::vector<std::unique_ptr<NatsClient>> clients;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        clients.push_back(std::make_unique<NatsClient>(cluster.server(i).address()));
        ASSERT_TRUE(clients.back()->connected()) << clients.back()->error();
        ASSERT_TRUE(clients.back()->subscribe("probe.*." + cluster.server(i).host(), "1"));
        ASSERT_TRUE(clients.back()->flush());
    }
    for (std::size_t from = 0; from < cluster.size(); ++from) {
        for (std::size_t to = 0; to < cluster.size(); ++to) {
            if (from == to) continue;
            std::string subject = "probe." + cluster.server(from).host() + "." + cluster.server(to).host();
            EXPECT_TRUE(heardAcross(*clients[from], *clients[to], subject, "hello " + subject)) << subject;
        }
    }

    cluster.server(0).kill();
    EXPECT_TRUE(cluster.server(1).waitRoutes(1)) << cluster.log();
    EXPECT_TRUE(heardAcross(*clients[1], *clients[2], "probe.nats2.nats3", "without nats1"));

    cluster.server(0).restart();
    ASSERT_TRUE(cluster.waitReady()) << cluster.log();
    NatsClient again(cluster.server(0).address());
    ASSERT_TRUE(again.connected()) << again.error();
    EXPECT_TRUE(heardAcross(again, *clients[2], "probe.nats1.nats3", "nats1 is back"));
}

TEST_F(NetworkTest, CutDropsEveryPacketBetweenTwoHostsAndNoOthers) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    ASSERT_EQ(network->reach("alpha", nats.address(), NatsClientPort, Patience), Reach::Connected);

    ASSERT_TRUE(network->cut("alpha", "nats1"));
    expectPaths({
        {"alpha", "nats1", NatsClientPort, Reach::TimedOut},
        {"nats1", "alpha", Unserved, Reach::TimedOut},
        {"bravo", "nats1", NatsClientPort, Reach::Connected},
        {"alpha", "bravo", Unserved, Reach::Refused},
        {"tester", "nats1", NatsClientPort, Reach::Connected},
        {"tester", "alpha", Unserved, Reach::Refused},
    });

    ASSERT_TRUE(network->heal("alpha"));
    expectPaths({
        {"alpha", "nats1", NatsClientPort, Reach::Connected},
        {"nats1", "alpha", Unserved, Reach::Refused},
    });
}

TEST_F(NetworkTest, CutWithoutAnotherHostIsolatesTheHostFromEveryone) {
    ASSERT_TRUE(network->cut("charlie"));
    expectPaths({
        {"tester", "charlie", Unserved, Reach::TimedOut},
        {"alpha", "charlie", Unserved, Reach::TimedOut},
        {"charlie", "nats2", Unserved, Reach::TimedOut},
        {"alpha", "bravo", Unserved, Reach::Refused},
        {"tester", "bravo", Unserved, Reach::Refused},
    });

    ASSERT_TRUE(network->heal("charlie"));
    expectPaths({
        {"tester", "charlie", Unserved, Reach::Refused},
        {"charlie", "nats2", Unserved, Reach::Refused},
    });
}

TEST_F(NetworkTest, CutFromTheTesterLeavesTheHostsTalking) {
    ASSERT_TRUE(network->cut("bravo", "tester"));
    expectPaths({
        {"tester", "bravo", Unserved, Reach::TimedOut},
        {"alpha", "bravo", Unserved, Reach::Refused},
        {"bravo", "charlie", Unserved, Reach::Refused},
    });
}

TEST_F(NetworkTest, CutStallsAConnectionAlreadyOpenAndHealLetsItGoOn) {
    NatsServer nats(*network, "nats2");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    NatsClient client(nats.address());
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.subscribe("stalled", "1"));
    ASSERT_TRUE(client.flush());

    ASSERT_TRUE(network->cut("nats2", "tester"));
    // Neither end hears of it: the PING waits unanswered, nothing is reset.
    EXPECT_FALSE(client.flush(Silence));
    ASSERT_TRUE(network->heal("nats2"));
    // TCP sends the stalled PING again and its PONG comes; the connection goes on.
    EXPECT_TRUE(client.flush()) << client.error();
    EXPECT_TRUE(client.publish("stalled", "after the cut"));
    std::optional<NatsMessage> message = client.nextMessage();
    ASSERT_TRUE(message.has_value()) << client.error();
    EXPECT_EQ(message->payload, "after the cut");
}

// Each of these makes a network of its own, so runs after NetworkTest's is down.
TEST(TestNetworkLife, DownEndsWhatRunsOnItsHostsAndLeavesNothing) {
    TestNetwork network({"solo", "duo"});
    ASSERT_TRUE(network.isUp()) << network.failure();
    std::vector<std::string> command = network.launcher("solo");
    command.insert(command.end(), {"sleep", "60"});
    HostProcess sleeper(command);
    ASSERT_TRUE(becomes(sleeper.pid(), "sleep"));

    ASSERT_TRUE(network.down());
    EXPECT_TRUE(sleeper.ended(Patience));
    CommandResult names = runCommand({"ip", "netns", "list"});
    EXPECT_EQ(names.output.find(network.name() + "-"), std::string::npos) << names.output;
    CommandResult links = runCommand({"ip", "-o", "link", "show"});
    EXPECT_EQ(links.output.find(network.name() + "-"), std::string::npos) << links.output;
    EXPECT_TRUE(network.down());
}

TEST(TestNetworkLife, UpRefusesANamespaceWithAnInterfaceNotItsOwn) {
    // A veth pair of someone else's, as a container's way out would be.
    ASSERT_EQ(runCommand({"ip", "link", "add", "quorvel-probe", "type", "veth", "peer", "name", "quorvel-peer"}).status,
              0);
    TestNetwork network({"solo"});
    EXPECT_FALSE(network.isUp());
    EXPECT_NE(network.failure().find("refused"), std::string::npos) << network.failure();
    EXPECT_NE(network.failure().find("quorvel-probe"), std::string::npos) << network.failure();
    EXPECT_EQ(runCommand({"ip", "link", "del", "quorvel-probe"}).status, 0);
}

}  // namespace
}  // namespace quorvel::testing
