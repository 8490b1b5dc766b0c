// Who may join: --allow and --deny, their files, and host names, with
// clients from several addresses of the private host's loopback (all of
// 127.0.0.0/8, and IPv6 addresses the tests give it).

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorvel::testing {
namespace {

const std::string NotAllowed = "Client refused, not allowed: ";

// Files of a test's own, in a folder removed at its end.
class ListFiles {
public:
    ListFiles() {
        if (mkdtemp(folder.data()) == nullptr) folder.clear();
    }
    ~ListFiles() {
        for (const std::string& path : paths) std::remove(path.c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        paths.push_back(folder + "/" + name);
        std::ofstream(paths.back(), std::ios::binary) << text;
        return paths.back();
    }

private:
    std::string folder = "/tmp/quorvel-access-XXXXXX";
    std::vector<std::string> paths;
};

class Access : public ServerTest {
public:
    void SetUp() override {}

    void startWith(std::vector<std::string> arguments) {
        ServerOptions options;
        options.arguments = std::move(arguments);
        startServer(options);
    }

    // A client the server refuses as not allowed: accepted, closed at once,
    // one line that says so, and never a connect line. shown is its address
    // as the lines give it.
    void expectRefused(const std::string& source, const std::string& serverAddress = ServerAddress,
                       const std::string& shown = "") {
        const std::string address = shown.empty() ? source : shown;
        std::size_t from = server->lineCount();
        TestClient client(source, serverAddress, ServerPort);
        // The reset may come before the connect has returned, on a busy machine.
        EXPECT_TRUE(client.connected() || client.error() == ECONNRESET) << source << ": " << client.error();
        if (client.connected()) {
            EXPECT_TRUE(client.endedByServer()) << source;
        }
        EXPECT_TRUE(sawLine(NotAllowed + address, from)) << address;
        // The accept loop writes a client's line before it takes the next
        // one, so no connect line can follow the refusal.
        std::vector<std::string> lines = server->lines();
        EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                             "Client connected: " + address),
                  0)
            << address;
    }

    // A client from sourceAddress to serverAddress, once the server has
    // reported it as shown.
    TestClient joinAt(const std::string& sourceAddress, const std::string& serverAddress, const std::string& shown) {
        std::size_t from = server->lineCount();
        TestClient client(sourceAddress, serverAddress, ServerPort);
        EXPECT_TRUE(client.connected()) << sourceAddress << ": " << client.error();
        EXPECT_TRUE(server->waitForLine("Client connected: " + shown, from)) << shown;
        return client;
    }
};

TEST_F(Access, anAllowListLetsInOnlyItsEntriesAndTheyChat) {
    startWith({"--allow", "127.0.0.101", "--allow", "127.0.0.64/30", "--allow", "127.0.0.200/32"});
    TestClient a = join("127.0.0.101"), b = join("127.0.0.64"), c = join("127.0.0.67"), d = join("127.0.0.200");
    for (const char* outside : {"127.0.0.102", "127.0.0.63", "127.0.0.68", "127.0.0.201"}) expectRefused(outside);
    ASSERT_TRUE(a.send("only us"));
    EXPECT_EQ(b.receive(7), "only us");
    EXPECT_EQ(c.receive(7), "only us");
    EXPECT_EQ(d.receive(7), "only us");
}

TEST_F(Access, aDenyListKeepsOutItsEntriesAlone) {
    startWith({"--deny", "127.0.0.102", "--deny", "127.0.0.128/25"});
    TestClient a = join("127.0.0.101"), b = join("127.0.0.127");
    for (const char* denied : {"127.0.0.102", "127.0.0.128", "127.0.0.255"}) expectRefused(denied);
    ASSERT_TRUE(a.send("still here"));
    EXPECT_EQ(b.receive(10), "still here");
}

TEST_F(Access, denyWinsOverAllow) {
    startWith({"--allow", "127.0.0.0/24", "--deny", "127.0.0.102", "--allow", "127.0.0.102"});
    TestClient a = join("127.0.0.101");
    expectRefused("127.0.0.102");
    expectRefused("127.0.1.5");
}

TEST_F(Access, filesWithCommentsAndBlankLinesAddToTheOptions) {
    ListFiles files;
    const std::string allowed = files.write("allowed.txt",
                                            "# the office\n"
                                            "127.0.0.101 127.0.0.102\n"
                                            "\n"
                                            "127.0.0.16/28   # the lab\r\n"
                                            "\t127.0.0.40#no blank before the comment\n");
    const std::string denied = files.write("denied.txt", "# the lab's printers\n127.0.0.18\n\n127.0.0.17\n");
    const std::string empty = files.write("empty.txt", "");
    startWith({"--allow-file", allowed, "--deny-file", denied, "--allow", "127.0.0.150", "--deny-file", empty});
    TestClient a = join("127.0.0.101"), b = join("127.0.0.102"), c = join("127.0.0.16"), d = join("127.0.0.31"),
               e = join("127.0.0.40"), f = join("127.0.0.150");
    for (const char* outside : {"127.0.0.103", "127.0.0.15", "127.0.0.32", "127.0.0.17", "127.0.0.18"}) {
        expectRefused(outside);
    }
    ASSERT_TRUE(c.send("lab"));
    EXPECT_EQ(f.receive(3), "lab");
}

// It starts all the same, and says so once, on standard error, before its
// first line.
TEST_F(Access, anEmptyAllowFileLetsNoOneInAndTheServerWarnsOfIt) {
    ListFiles files;
    const std::string nobody = files.write("nobody.txt", "# nobody yet\n");
    startWith({"--allow-file", nobody, "--allow-file", nobody, "--deny", "127.0.0.5"});
    const std::string warning = "quorvel: warning: --allow-file '" + nobody + "' holds no entry: no client will be let in";
    std::string error = server->errorOutput();
    error.erase(std::remove(error.begin(), error.end(), '\r'), error.end());
    EXPECT_EQ(error, warning + "\n");
    expectRefused("127.0.0.101");
    expectRefused("127.0.0.20");
}

// Beside an entry elsewhere an empty file is no reason to warn.
TEST_F(Access, anEmptyAllowFileBesideAnEntryIsNoWarning) {
    ListFiles files;
    startWith({"--allow-file", files.write("nobody.txt", ""), "--allow", "127.0.0.101"});
    EXPECT_EQ(server->errorOutput(), "");
    TestClient a = join("127.0.0.101");
    expectRefused("127.0.0.102");
}

// relay.quorvel.test resolves to 127.0.0.7 and 127.0.0.20: both are let in.
TEST_F(Access, aHostNameAllowsEveryAddressItHas) {
    startWith({"--allow", "relay.quorvel.test"});
    TestClient a = join("127.0.0.7"), b = join("127.0.0.20");
    expectRefused("127.0.0.101");
    ASSERT_TRUE(a.send("by name"));
    EXPECT_EQ(b.receive(7), "by name");
}

// A client kept out takes no place of --max-clients or --max-per-address,
// however often it knocks, and its lines are bounded as every refusal's:
// one a second for its address, the rest counted.
TEST_F(Access, aRefusedClientHoldsNoPlaceAndItsLinesAreBounded) {
    startWith({"--max-clients", "1", "--max-per-address", "1", "--deny", "127.0.0.102"});
    std::size_t from = server->lineCount();
    const auto started = std::chrono::steady_clock::now();
    constexpr int Knocks = 50;
    for (int i = 0; i < Knocks; ++i) {
        TestClient knock("127.0.0.102");
        EXPECT_TRUE(knock.endedByServer()) << i;
    }
    TestClient a = join("127.0.0.101");
    std::size_t afterJoin = server->lineCount();
    TestClient over("127.0.0.103");
    EXPECT_TRUE(over.endedByServer());
    EXPECT_TRUE(sawLine("Client refused, too many clients: 127.0.0.103", afterJoin));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<std::string> lines = server->lines();
    long refusalLines = std::count(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                   NotAllowed + "127.0.0.102");
    EXPECT_GE(refusalLines, 1);
    EXPECT_LE(refusalLines, static_cast<long>(seconds) + 2) << Knocks << " knocks in " << seconds << " s";
    EXPECT_TRUE(server->waitFor([](const std::string& line) { return line.rfind("Client refusals not shown: ", 0) == 0; },
                                from));
}

// An IPv4 client is ::ffff:a.b.c.d to an IPv6 entry, on an IPv4 socket too.
TEST_F(Access, anIPv4MappedEntryMatchesAnIPv4Client) {
    startWith({"--deny", "::ffff:127.0.0.0/120"});
    TestClient outside = join("127.0.1.31");
    expectRefused("127.0.0.31");
}

// IPv6 clients, and IPv4 ones over IPv4 or to the dual-stack socket: an
// IPv4 entry matches an IPv4 client however it came.
const std::string ClientIPv6 = "fd71:7::31";
const std::string OtherIPv6 = "fd71:7::32";

class AccessIPv6 : public Access {
public:
    void SetUp() override {
        ASSERT_TRUE(addLoopbackAddress(ClientIPv6));
        ASSERT_TRUE(addLoopbackAddress(OtherIPv6));
    }
};

TEST_F(AccessIPv6, entriesOfBothFamiliesMatchOnTheDualStackSocket) {
    startWith({"--bind", "::", "--allow", ClientIPv6, "--allow", "127.0.0.31", "--allow", "[::1]"});
    TestClient six = joinAt(ClientIPv6, "::1", ClientIPv6);
    TestClient loopback = joinAt("::1", "::1", "::1");
    TestClient four = joinAt("127.0.0.31", "127.0.0.20", "127.0.0.31");
    expectRefused(OtherIPv6, "::1");
    expectRefused("127.0.0.32", "127.0.0.20");
    ASSERT_TRUE(four.send("mixed"));
    EXPECT_EQ(six.receive(5), "mixed");
    EXPECT_EQ(loopback.receive(5), "mixed");
}

TEST_F(AccessIPv6, blocksOfBothFamiliesAndDenyOverThem) {
    startWith({"--bind", "::", "--allow", "fd71:7::/64", "--allow", "127.0.0.0/8", "--deny", OtherIPv6 + "/128",
               "--deny", "::ffff:127.0.0.32/128"});
    TestClient six = joinAt(ClientIPv6, "::1", ClientIPv6);
    TestClient four = joinAt("127.0.0.31", "127.0.0.20", "127.0.0.31");
    expectRefused(OtherIPv6, "::1");
    expectRefused("::1", "::1");
    // Denied as ::ffff:127.0.0.32, and shown as the IPv4 address it is.
    expectRefused("127.0.0.32", "127.0.0.20");
}

// A host name's IPv6 addresses count as much as its IPv4 ones.
TEST_F(AccessIPv6, aHostNameAllowsItsAddressesOfBothFamilies) {
    useHost("relay.quorvel.test", {"127.0.0.7", "127.0.0.20", ClientIPv6});
    ServerOptions options;
    options.arguments = {"--bind", "::", "--allow", "relay.quorvel.test"};
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->waitUntilListening());
    TestClient six = joinAt(ClientIPv6, "::1", ClientIPv6);
    TestClient four = joinAt("127.0.0.7", "127.0.0.20", "127.0.0.7");
    expectRefused(OtherIPv6, "::1");
    expectRefused("127.0.0.31", "127.0.0.20");
}

}  // namespace
}  // namespace quorvel::testing
