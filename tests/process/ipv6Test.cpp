// IPv6, asked for with --bind: an IPv6 address, or "::" for every interface
// of both families on one dual-stack socket, where IPv4 clients join the
// same room. Addresses are shown in their standard text, without the port,
// and an IPv4 client of the dual-stack socket as dotted IPv4.

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

// The private host's own addresses: beside ::1, a few of the unique local
// range (fd00::/8), on its loopback.
const std::string ServerIPv6 = "fd71:7::20";
const std::string ClientIPv6 = "fd71:7::31";

class IPv6 : public ServerTest {
public:
    void SetUp() override {
        ASSERT_TRUE(addLoopbackAddress(ServerIPv6));
        ASSERT_TRUE(addLoopbackAddress(ClientIPv6));
    }

    void startOn(const std::string& bind) {
        ServerOptions options;
        options.arguments = {"--bind", bind};
        startServer(options);
    }

    // A client from sourceAddress to the server at serverAddress, once the
    // server has reported it as shown.
    TestClient joinAt(const std::string& sourceAddress, const std::string& serverAddress, const std::string& shown) {
        std::size_t from = server->lineCount();
        TestClient client(sourceAddress, serverAddress, ServerPort);
        EXPECT_TRUE(client.connected()) << sourceAddress << ": " << client.error();
        EXPECT_TRUE(server->waitForLine("Client connected: " + shown, from)) << shown;
        return client;
    }
};

struct AddressLineCase {
    const char* title;
    std::string bind;
    std::string line;
};

class IPv6AddressLine : public IPv6, public ::testing::WithParamInterface<AddressLineCase> {};

TEST_P(IPv6AddressLine, showsTheAddressInItsStandardText) {
    startOn(GetParam().bind);
    EXPECT_EQ(server->lines().at(1), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPv6AddressLine,
    ::testing::Values(AddressLineCase{"Loopback", "::1", "Server (local) IP: ::1 Port: 8088"},
                      AddressLineCase{"InBrackets", "[::1]", "Server (local) IP: ::1 Port: 8088"},
                      AddressLineCase{"LongForm", "fd71:0007:0000:0000:0000:0000:0000:0020",
                                      "Server (local) IP: fd71:7::20 Port: 8088"},
                      AddressLineCase{"EveryInterface", "::", "Server (local) IP: :: Port: 8088"}),
    [](const ::testing::TestParamInfo<AddressLineCase>& c) { return std::string(c.param.title); });

TEST_F(IPv6, clientsOfOneAddressChatAndAreShownWithoutPort) {
    startOn(ServerIPv6);
    TestClient a = joinAt(ClientIPv6, ServerIPv6, ClientIPv6);
    TestClient b = joinAt("::1", ServerIPv6, "::1");
    ASSERT_TRUE(a.send("over six"));
    EXPECT_EQ(b.receive(8), "over six");
    std::size_t from = server->lineCount();
    a.close();
    EXPECT_TRUE(sawLine("Client disconnected: " + ClientIPv6, from));
}

TEST_F(IPv6, everyInterfaceTakesBothFamiliesIntoOneRoom) {
    startOn("::");
    TestClient six = joinAt(ClientIPv6, "::1", ClientIPv6);
    // Over IPv4 to the same socket: shown as dotted IPv4, never ::ffff:.
    TestClient four = joinAt("127.0.0.31", "127.0.0.20", "127.0.0.31");
    ASSERT_TRUE(four.send("from four"));
    EXPECT_EQ(six.receive(9), "from four");
    ASSERT_TRUE(six.send("from six"));
    EXPECT_EQ(four.receive(8), "from six");
    for (const std::string& line : server->lines()) EXPECT_EQ(line.find("::ffff:"), std::string::npos) << line;
}

TEST_F(IPv6, anAddressTheHostDoesNotHaveFailsToBind) {
    startOn("2001:db8::5");
    std::vector<std::string> lines = server->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Bind failed with error: 10049"), lines.end());
}

// Per address: an IPv4 client counts as the same address however it comes.
TEST_F(IPv6, aLimitPerAddressCountsEachAddressOfEitherFamily) {
    ServerOptions options;
    options.arguments = {"--bind", "::", "--max-per-address", "1"};
    startServer(options);
    TestClient six = joinAt(ClientIPv6, "::1", ClientIPv6);
    TestClient four = joinAt("127.0.0.31", "127.0.0.20", "127.0.0.31");
    std::size_t from = server->lineCount();
    TestClient again(ClientIPv6, "::1", ServerPort);
    EXPECT_TRUE(sawLine("Client refused, too many from its address: " + ClientIPv6, from));
    TestClient againFour("127.0.0.31", "127.0.0.20", ServerPort);
    EXPECT_TRUE(sawLine("Client refused, too many from its address: 127.0.0.31", from));
}

}  // namespace
}  // namespace quorvel::testing
