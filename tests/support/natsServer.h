#pragma once
// NATS servers (Debian's nats-server) on hosts of a test network, alone or
// as a cluster of routed servers, or on the test's own private host, and a
// raw NATS protocol client with which the tester watches what is published.

#include "tests/support/testNetwork.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

constexpr std::uint16_t NatsClientPort = 4222;
constexpr std::uint16_t NatsRoutePort = 6222;
constexpr std::uint16_t NatsMonitorPort = 8222;
inline const std::string NatsClusterName = "quorvel";

// How long the tests wait for a server or its routes. Routes retry once a
// second, so a cluster whose servers start together needs a few.
constexpr std::chrono::milliseconds NatsPatience = 20s;

class NatsServer {
public:
    // A server on host at its address; routeHosts: the other members of its
    // cluster, none for a server alone; extra: more of nats-server's
    // arguments (TLS, users). It starts at once.
    NatsServer(const TestNetwork& network, const std::string& host, const std::vector<std::string>& routeHosts = {},
               const std::vector<std::string>& extra = {});
    // A server alone on the test's own private host, at a loopback address,
    // which the tester reaches from that address too.
    explicit NatsServer(const std::string& loopbackAddress);
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Until a client from the tester is connected; false once it has ended.
    bool waitReady(std::chrono::milliseconds patience = NatsPatience);
    // Until a client from the tester gets its INFO, what every server sends
    // first, even one that asks for TLS or credentials the tester lacks.
    bool waitAnswering(std::chrono::milliseconds patience = NatsPatience);
    // Until its monitoring endpoint counts this many routes.
    bool waitRoutes(int count, std::chrono::milliseconds patience = NatsPatience);
    // Its routes now, from /routez; nothing when it does not answer.
    std::optional<int> routeCount();
    // The body of its monitoring endpoint's page at path; nothing when it
    // does not answer.
    std::optional<std::string> monitor(const std::string& path);

    void kill();  // SIGKILL: no goodbye to its clients or routes
    // Killed if running, started again on the same address and ports.
    void restart();
    bool running();

    const std::string& host() const { return hostName; }
    const std::string& address() const { return hostAddress; }
    std::string url() const;  // nats://ADDRESS:4222
    std::string log() const;  // what it has written so far

private:
    std::vector<std::string> command() const;

    std::vector<std::string> launcher;
    std::string hostName;
    std::string hostAddress;
    std::string testerAddress;  // where the tester's probes come from
    std::vector<std::string> routeAddresses;
    std::vector<std::string> extraArguments;
    std::unique_ptr<HostProcess> process;
};

// One server on each of the hosts, each routed to all the others.
class NatsCluster {
public:
    NatsCluster(const TestNetwork& network, const std::vector<std::string>& hosts);

    // Until every server serves clients and has a route to every other.
    bool waitReady(std::chrono::milliseconds patience = NatsPatience);
    NatsServer& server(std::size_t index) { return *servers.at(index); }
    std::size_t size() const { return servers.size(); }
    // Every server's URL, comma-separated, as a relay's --cluster takes them.
    std::string urls() const;
    std::string log() const;  // every server's, for a failure message

private:
    std::vector<std::unique_ptr<NatsServer>> servers;
};

struct NatsMessage {
    std::string subject;
    std::string sid;
    std::string replyTo;
    std::string payload;
};

// The NATS text protocol over TCP, from an address of the tester's: enough
// to see what relays publish and to publish to them.
class NatsClient {
public:
    // Connected once the server's INFO has come and a PING got its PONG.
    explicit NatsClient(const std::string& serverAddress, std::uint16_t port = NatsClientPort,
                        const std::string& sourceAddress = TesterAddress,
                        std::chrono::milliseconds patience = NatsPatience);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    bool connected() const { return fd >= 0 && connectedOk; }
    // What went wrong last: the reach of the connect, a -ERR line, an ended stream.
    const std::string& error() const { return lastError; }
    const std::string& serverInfo() const { return info; }

    bool subscribe(const std::string& subject, const std::string& sid);
    bool unsubscribe(const std::string& sid);
    bool publish(const std::string& subject, std::string_view payload);
    // A PING, until its PONG: the server has handled everything sent before.
    // Messages that come meanwhile are kept for nextMessage.
    bool flush(std::chrono::milliseconds patience = NatsPatience);
    std::optional<NatsMessage> nextMessage(std::chrono::milliseconds patience = NatsPatience);

private:
    bool sendAll(std::string_view bytes);
    // Reads what has come within the deadline and takes every whole item.
    bool pump(std::chrono::steady_clock::time_point deadline);
    bool takeItem();

    int fd = -1;
    bool connectedOk = false;
    std::string info;
    std::string lastError;
    std::string buffer;
    std::deque<NatsMessage> messages;
    int pongs = 0;
    bool infoSeen = false;
};

// A plain HTTP/1.0 GET from the tester (from source); the body, or nothing.
std::optional<std::string> httpGet(const std::string& address, std::uint16_t port, const std::string& path,
                                   std::chrono::milliseconds patience = 5s, const std::string& source = TesterAddress);

}  // namespace quorvel::testing
