// The operator's view (--metrics): the figures in Prometheus' text form,
// checked by promtool and against a known traffic, and the relay's health.

#include "tests/process/serverFixture.h"
#include "tests/support/tlsTestClient.h"
#include "tests/support/testCertificates.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace quorvel::testing {
namespace {

constexpr std::uint16_t MetricsPort = 9100;

struct HttpAnswer {
    int status = 0;
    std::string body;
};

HttpAnswer httpGet(const std::string& path) {
    TestClient client("127.0.0.200", ServerAddress, MetricsPort);
    EXPECT_TRUE(client.connected());
    client.send("GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    const std::string got = client.receive(1 << 20);
    HttpAnswer answer;
    std::sscanf(got.c_str(), "HTTP/1.1 %d", &answer.status);
    std::size_t body = got.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = got.substr(body + 4);
    return answer;
}

// The samples of an exposition: "name{labels}" to its value.
std::map<std::string, double> samplesOf(const std::string& exposition) {
    std::map<std::string, double> samples;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
    }
    return samples;
}

// A figure that no line tells of (a handshake the accept loop has counted
// in): read until it shows value or patience runs out; the last value read.
double sampleOnceItIs(const std::string& name, double value) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;) {
        const double seen = samplesOf(httpGet("/metrics").body)[name];
        if (seen == value || std::chrono::steady_clock::now() >= deadline) return seen;
        ::poll(nullptr, 0, 1);
    }
}

// What promtool says of an exposition: empty when it takes it.
std::string promtoolSays(const std::string& exposition) {
    TempFolder files;
    const std::string file = files.write("metrics.txt", exposition);
    const std::string command = "promtool check metrics < " + file + " 2>&1";
    std::string said;
    FILE* run = popen(command.c_str(), "r");
    if (run == nullptr) return "promtool cannot be run";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, run) != nullptr) said += buffer;
    int status = pclose(run);
    return status == 0 ? "" : "exit " + std::to_string(status) + ": " + said;
}

class Metrics : public ServerTest {
public:
    void SetUp() override {}

    void startWith(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--metrics", ServerAddress + ":" + std::to_string(MetricsPort)});
        startServer(withArguments(arguments));
        ASSERT_TRUE(sawLine("Metrics: http://" + ServerAddress + ":" + std::to_string(MetricsPort) + "/metrics"));
    }

    static ServerOptions withArguments(std::vector<std::string> arguments) {
        ServerOptions options;
        options.arguments = std::move(arguments);
        return options;
    }
};

// Clients, texts, and one refusal of each kind the plain port has: the
// figures say exactly that, in a form promtool takes.
TEST_F(Metrics, countWhatTheRoomDidAndPassPromtool) {
    startWith({"--max-clients", "3", "--max-per-address", "2", "--deny", "127.0.0.199"});
    TestClient a = join("127.0.0.101"), b = join("127.0.0.101");
    std::size_t from = server->lineCount();
    TestClient overAddress("127.0.0.101");
    ASSERT_TRUE(sawLine("Client refused, too many from its address: 127.0.0.101", from));
    TestClient c = join("127.0.0.102");
    TestClient overAll("127.0.0.103");
    ASSERT_TRUE(sawLine("Client refused, too many clients: 127.0.0.103", from));
    TestClient denied("127.0.0.199");
    ASSERT_TRUE(sawLine("Client refused, not allowed: 127.0.0.199", from));
    constexpr int Texts = 5;
    for (int i = 0; i < Texts; ++i) {
        ASSERT_TRUE(a.send("text" + std::to_string(i) + ";"));
        EXPECT_EQ(b.receive(6), "text" + std::to_string(i) + ";");
        EXPECT_EQ(c.receive(6), "text" + std::to_string(i) + ";");
    }
    c.close();
    ASSERT_TRUE(sawLine("Client disconnected: 127.0.0.102"));
    const HttpAnswer metrics = httpGet("/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(promtoolSays(metrics.body), "");
    std::map<std::string, double> s = samplesOf(metrics.body);
    EXPECT_EQ(s["quorvel_clients{kind=\"plain\"}"], 2);
    EXPECT_EQ(s["quorvel_connections_accepted_total"], 6);
    EXPECT_EQ(s["quorvel_refusals_total{cause=\"too_many_clients\"}"], 1);
    EXPECT_EQ(s["quorvel_refusals_total{cause=\"too_many_from_address\"}"], 1);
    EXPECT_EQ(s["quorvel_refusals_total{cause=\"not_allowed\"}"], 1);
    EXPECT_EQ(s["quorvel_disconnects_total{cause=\"orderly\"}"], 1);
    EXPECT_EQ(s["quorvel_texts_received_total"], Texts);
    EXPECT_EQ(s["quorvel_received_bytes_total"], Texts * 6);
    EXPECT_EQ(s["quorvel_deliveries_total"], 2 * Texts);
    EXPECT_EQ(s["quorvel_sent_bytes_total"], 2 * Texts * 6);
    EXPECT_GT(s["quorvel_pass_duration_seconds_count"], 0);
    EXPECT_EQ(s["quorvel_build_info{version=\"" QUORVEL_VERSION "\"}"], 1);
}

// On the TLS port: a client that speaks no TLS is a failed handshake, and
// one beyond --max-handshakes a refusal of its own kind.
TEST_F(Metrics, countTheHandshakesRefused) {
    TempFolder files;
    Identity identity = selfSigned("relay");
    startWith({"--tls-cert", files.write("cert.pem", identity.certificatePem()), "--tls-key",
               files.write("key.pem", identity.keyPem()), "--max-handshakes", "1"});
    std::size_t from = server->lineCount();
    TestClient plain("127.0.0.101");
    ASSERT_TRUE(plain.send("no tls here\n"));
    ASSERT_TRUE(sawLine("TLS handshake failed: 127.0.0.101", from));
    TestClient silent("127.0.0.102");
    // Its handshake is under way once the accept loop has counted it in.
    ASSERT_EQ(sampleOnceItIs("quorvel_handshakes_under_way", 1), 1);
    TestClient over("127.0.0.103");
    ASSERT_TRUE(sawLine("Client refused, too many handshakes: 127.0.0.103", from));
    std::map<std::string, double> s = samplesOf(httpGet("/metrics").body);
    EXPECT_EQ(s["quorvel_refusals_total{cause=\"handshake_failed\"}"], 1);
    EXPECT_EQ(s["quorvel_refusals_total{cause=\"too_many_handshakes\"}"], 1);
    EXPECT_EQ(s["quorvel_clients{kind=\"tls\"}"], 0);
    silent.reset();
    ASSERT_TRUE(sawLine("TLS handshake failed: 127.0.0.102", from));
    TlsTestClient member("127.0.0.104");
    ASSERT_TRUE(member.handshake());
    ASSERT_TRUE(sawLine("Client connected: 127.0.0.104"));
    // Counted before its line is written.
    EXPECT_EQ(samplesOf(httpGet("/metrics").body)["quorvel_clients{kind=\"tls\"}"], 1);
}

TEST_F(Metrics, healthIsOkWhileTheRelayMakesPassesAndOtherPathsAreNotFound) {
    startWith({});
    HttpAnswer health = httpGet("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(httpGet("/").status, 404);
    TestClient post("127.0.0.200", ServerAddress, MetricsPort);
    post.send("POST /metrics HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.receive(12), "HTTP/1.1 405");
}

}  // namespace
}  // namespace quorvel::testing
