// The command line: the server's standard behaviour for help, versions and
// bad usage, and the operator's opt-in choices of port, address, limits and
// exit on a failed start.

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

namespace quorvel::testing {
namespace {

ServerOptions withArguments(std::vector<std::string> arguments) {
    ServerOptions options;
    options.arguments = std::move(arguments);
    return options;
}

struct UsageCase {
    const char* title;
    std::vector<std::string> arguments;
    std::vector<std::string> named;  // what the error line must name
    // When set, a file with this text is made, and given in place of the
    // argument ListFile.
    std::string listFileText = "";
    bool windowsOnly = false;  // bad usage only for quorvel.exe (under Wine)
};

const std::string ListFile = "LIST-FILE";
// Given in place of this argument: a FIFO no one writes to, which a server
// that opened it for reading would wait on for good.
const std::string Fifo = "FIFO";

// The words of CLI11's own messages, which never reach the operator.
const char* const LibraryWords[] = {"required", "received", "Should be", "At Most", "At least", "argument(s)"};

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, isOneLineOnStandardErrorAndExitStatus2WithNothingStarted) {
    const UsageCase& c = GetParam();
    if (c.windowsOnly && !serverTarget().underWine) GTEST_SKIP() << "the Linux build reads it as a missing file";
    useStandardHost();
    std::vector<std::string> arguments = c.arguments;
    char folder[] = "/tmp/quorvel-usage-XXXXXX";
    std::string listFile, fifo;
    const bool withFifo = std::find(arguments.begin(), arguments.end(), Fifo) != arguments.end();
    if (!c.listFileText.empty() || withFifo) {
        ASSERT_NE(mkdtemp(folder), nullptr);
    }
    if (!c.listFileText.empty()) {
        listFile = std::string(folder) + "/list.txt";
        std::ofstream(listFile, std::ios::binary) << c.listFileText;
        std::replace(arguments.begin(), arguments.end(), ListFile, listFile);
    }
    if (withFifo) {
        fifo = std::string(folder) + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::replace(arguments.begin(), arguments.end(), Fifo, fifo);
    }
    ServerProcess server(withArguments(arguments));
    EXPECT_EQ(server.exitStatus(), 2);
    for (const std::string& made : {listFile, fifo}) {
        if (!made.empty()) std::remove(made.c_str());
    }
    if (!listFile.empty() || !fifo.empty()) rmdir(folder);
    const std::string error = server.errorOutput();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    // The line without its end: LF, or CR LF from quorvel.exe.
    const std::string line = error.substr(0, error.find_first_of("\r\n"));
    for (const std::string& word : c.named) {
        EXPECT_NE(line.find(word), std::string::npos) << line;
    }
    // quorvel: WHAT: what is wrong; see 'quorvel --help'
    EXPECT_EQ(line.rfind("quorvel: ", 0), 0u) << line;
    const std::string end = "; see 'quorvel --help'";
    EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) << line;
    for (const char* words : LibraryWords) EXPECT_EQ(line.find(words), std::string::npos) << line;
    EXPECT_TRUE(server.lines().empty()) << "nothing is started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsage,
    ::testing::Values(UsageCase{"PortZero", {"--port", "0"}, {"--port", "0"}},
                      UsageCase{"PortTooLarge", {"--port=70000"}, {"--port", "70000"}},
                      UsageCase{"PortNotANumber", {"--port", "http"}, {"--port", "http"}},
                      UsageCase{"PortWithoutValue", {"--port"}, {"--port"}},
                      UsageCase{"AddressCut", {"--bind", "127.0.1"}, {"--bind", "127.0.1"}},
                      UsageCase{"AddressOutOfRange", {"--bind", "127.0.0.256"}, {"--bind", "127.0.0.256"}},
                      UsageCase{"IPv6NotHex", {"--bind", "::g"}, {"--bind", "::g"}},
                      UsageCase{"IPv6BracketOpen", {"--bind", "[::1"}, {"--bind", "[::1"}},
                      UsageCase{"IPv6WithZone", {"--bind", "fe80::1%lo"},
                                {"--bind: 'fe80::1%lo' is a scoped address; scoped addresses are not supported"}},
                      UsageCase{"IPv6WithZoneInBrackets", {"--bind", "[fe80::1%eth0]"},
                                {"--bind: '[fe80::1%eth0]' is a scoped address"}},
                      UsageCase{"NameThatDoesNotResolve", {"--bind", "nowhere.quorvel.test"},
                                {"--bind", "nowhere.quorvel.test"}},
                      UsageCase{"UnknownOption", {"--frobnicate"}, {"--frobnicate"}},
                      UsageCase{"StrayArgument", {"8088"}, {"8088"}},
                      UsageCase{"NoClients", {"--max-clients", "0"}, {"--max-clients", "0"}},
                      UsageCase{"NegativeLimit", {"--max-per-address", "-1"}, {"--max-per-address", "-1"}},
                      UsageCase{"RoomWithWildcard", {"--cluster", "nats://127.0.0.1:4222", "--room", "a.>"},
                                {"--room", "a.>"}},
                      // Both builds have the cluster link.
                      UsageCase{"ClusterCaWithoutTls", {"--cluster", "nats://127.0.0.1:4222", "--cluster-ca", "/etc/hostname"},
                                {"quorvel: --cluster-ca: only used with tls:// servers; see 'quorvel --help'"}},
                      UsageCase{"RoomWithoutTheLink", {"--room", "lobby"}, {"--room", "only joined with --cluster"}},
                      // What the command-line library would name in words of its own.
                      UsageCase{"PortGivenTwice", {"--port", "9000", "--port", "9001"}, {"--port: given more than once"}},
                      UsageCase{"BindGivenTwiceOneWithEquals", {"--bind=127.0.0.7", "--bind", "127.0.0.20"},
                                {"--bind: given more than once"}},
                      UsageCase{"PortWithEmptyValue", {"--port="}, {"--port: needs a value"}},
                      UsageCase{"BindWithoutValue", {"--exit-on-error", "--bind"}, {"--bind: needs a value"}},
                      UsageCase{"ClusterWithoutValue", {"--cluster"}, {"--cluster: needs a value"}},
                      UsageCase{"ClusterGivenTwice", {"--cluster", "nats://a:4222", "--cluster", "nats://b:4222"},
                                {"--cluster: given more than once"}},
                      UsageCase{"FlagWithValue", {"--exit-on-error=no"}, {"--exit-on-error: takes no value"}},
                      UsageCase{"VersionWithValue", {"--version=2"}, {"--version: takes no value"}},
                      // Numbers the resolver reads as 127.0.0.1: only dotted decimal is an address.
                      UsageCase{"AddressInHex", {"--bind", "0x7f000001"}, {"--bind", "'0x7f000001'", "four numbers"}},
                      UsageCase{"AddressAsOneNumber", {"--bind", "2130706433"}, {"--bind", "'2130706433'"}},
                      UsageCase{"AddressInOctal", {"--bind", "0177.0.0.1"}, {"--bind", "'0177.0.0.1'"}},
                      UsageCase{"AddressShortened", {"--bind", "127.1"}, {"--bind", "'127.1'"}},
                      UsageCase{"AddressInHexParts", {"--bind", "0x7f.0x1"}, {"--bind", "'0x7f.0x1'"}},
                      // The link's files are read only for --cluster.
                      UsageCase{"RoomKeyWithoutCluster", {"--room-key", "/etc/hostname"},
                                {"--room-key: only used with --cluster"}},
                      UsageCase{"CaWithoutCluster", {"--cluster-ca", "/etc/hostname"},
                                {"--cluster-ca: only used with --cluster"}},
                      UsageCase{"CredentialsWithoutCluster", {"--cluster-credentials", "/etc/hostname"},
                                {"--cluster-credentials: only used with --cluster"}},
                      // Read as the other files are: a pipe holds start-up up no more than they do.
                      UsageCase{"CaFileIsAPipe", {"--cluster", "tls://127.0.0.1:4222", "--cluster-ca", Fifo},
                                {"--cluster-ca: '", "' is not a regular file"}},
                      UsageCase{"RoomKeyIsAPipe", {"--cluster", "nats://127.0.0.1:4222", "--room-key", Fifo},
                                {"--room-key: '", "' is not a regular file"}},
                      UsageCase{"CredentialsAreAPipe",
                                {"--cluster", "nats://127.0.0.1:4222", "--cluster-credentials", Fifo},
                                {"--cluster-credentials: '", "' is not a regular file"}},
                      UsageCase{"TlsKeyWithoutCertificate", {"--tls-key", "/etc/hostname"},
                                {"--tls-key: needs --tls-cert too"}},
                      // The browsers' port and whose pages may use it.
                      UsageCase{"WebSocketPortZero", {"--websocket", "0"}, {"--websocket", "'0'"}},
                      UsageCase{"WebSocketOnTheRelaysPort", {"--websocket", "8088"},
                                {"--websocket: '8088' is the relay's own port"}},
                      UsageCase{"WebSocketOnTheRelaysChosenPort", {"--port", "9000", "--websocket", "9000"},
                                {"--websocket: '9000' is the relay's own port"}},
                      UsageCase{"OriginWithoutWebSocket", {"--websocket-origin", "https://chat.example.org"},
                                {"--websocket-origin: only used with --websocket"}},
                      UsageCase{"OriginWithAPath", {"--websocket", "8080", "--websocket-origin", "https://a.example/chat"},
                                {"--websocket-origin", "'https://a.example/chat'", "is not an origin"}},
                      UsageCase{"OriginWithoutAScheme", {"--websocket", "8080", "--websocket-origin", "chat.example.org"},
                                {"--websocket-origin", "'chat.example.org'", "is not an origin"}},
                      UsageCase{"MaxHandshakesAlone", {"--max-handshakes", "5"},
                                {"--max-handshakes: only used with --tls-cert or --websocket"}},
                      // Access lists: every entry is read before anything starts.
                      UsageCase{"AllowPrefixPast32", {"--allow", "10.0.0.0/33"}, {"--allow", "'10.0.0.0/33'", "0 to 32"}},
                      UsageCase{"AllowPrefixPast128", {"--allow", "2001:db8::/129"}, {"--allow", "'2001:db8::/129'"}},
                      UsageCase{"AllowBitsPastPrefix", {"--allow", "10.0.0.1/8"}, {"--allow", "'10.0.0.1/8'", "10.0.0.0/8"}},
                      UsageCase{"AllowThreeNumbers", {"--allow", "1.2.3"}, {"--allow", "'1.2.3'", "four numbers"}},
                      UsageCase{"DenyIPv6NotHex", {"--deny", "::g"}, {"--deny", "'::g'"}},
                      UsageCase{"DenyNameThatDoesNotResolve", {"--deny", "nowhere.quorvel.test"},
                                {"--deny", "'nowhere.quorvel.test'", "no address"}},
                      UsageCase{"AllowWithoutValue", {"--allow", "127.0.0.1", "--allow"}, {"--allow: needs a value"}},
                      UsageCase{"AllowOneValueEachTime", {"--allow", "127.0.0.1", "127.0.0.2"},
                                {"unexpected argument '127.0.0.2'"}},
                      UsageCase{"AllowFileMissing", {"--allow-file", "/nonexistent/allowed.txt"},
                                {"--allow-file", "'/nonexistent/allowed.txt'", "cannot be read"}},
                      UsageCase{"DenyFileAFolder", {"--deny-file", "/"}, {"--deny-file", "'/'", "cannot be read"}},
                      UsageCase{"AllowFileBadEntry", {"--allow-file", ListFile}, {"--allow-file", "line 4: '1.2.3'"},
                                "# allowed\n127.0.0.5 127.0.0.6\n\n10.0.0.0/8 1.2.3 # two\n"},
                      UsageCase{"DenyFileBadBlock", {"--deny-file", ListFile}, {"--deny-file", "line 2: '::/129'"},
                                "::1\r\n::/129\r\n"},
                      UsageCase{"AllowScopedAddress", {"--allow", "fe80::1%eth0"},
                                {"--allow: 'fe80::1%eth0' is a scoped address; scoped addresses are not supported"}},
                      UsageCase{"DenyScopedBlock", {"--deny", "fe80::%eth0/64"},
                                {"--deny: 'fe80::%eth0/64' is a scoped address"}},
                      UsageCase{"AllowFileScopedAddress", {"--allow-file", ListFile},
                                {"--allow-file", "line 2: 'fe80::1%eth0' is a scoped address"},
                                "::1\nfe80::1%eth0\n"},
                      // What is not a regular file is refused at once, never waited on.
                      UsageCase{"AllowFileAFifo", {"--allow-file", Fifo}, {"--allow-file", "is not a regular file"}},
                      UsageCase{"DenyFileAFifo", {"--deny-file", Fifo}, {"--deny-file", "is not a regular file"}},
                      UsageCase{"DenyFileADevice", {"--deny-file", "/dev/null"},
                                {"--deny-file: '/dev/null' is not a regular file"}},
                      UsageCase{"DenyFileTheWindowsNullDevice", {"--deny-file", "NUL"},
                                {"--deny-file: 'NUL' is not a regular file"}, "", true},
                      UsageCase{"TlsCertificateAFifo", {"--tls-cert", Fifo, "--tls-key", "/etc/hostname"},
                                {"--tls-cert: ", "is not a regular file"}},
                      UsageCase{"TlsKeyAFifo", {"--tls-cert", "/etc/hostname", "--tls-key", Fifo},
                                {"--tls-key: ", "is not a regular file"}}),
    [](const ::testing::TestParamInfo<UsageCase>& testCase) { return std::string(testCase.param.title); });

// Both builds offer the same options, and the help says how each is asked
// to read the certificate again: SIGHUP on Linux; quorvel.exe, on a system
// without SIGHUP, looks for a change of the files.
TEST(CommandLine, helpListsEveryOptionAndHowThisBuildReadsTheCertificateAgain) {
    useStandardHost();
    ServerProcess server(withArguments({"--help"}));
    EXPECT_EQ(server.exitStatus(), 0);
    server.stop();
    const std::vector<std::string> lines = server.lines();
    auto listed = [&](const std::string& option) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(option) != std::string::npos; });
    };
    for (const char* option :
         {"--tls-cert", "--tls-key", "--websocket", "--websocket-origin", "--cluster", "--room", "--room-key",
          "--cluster-ca", "--cluster-credentials"}) {
        EXPECT_TRUE(listed(option)) << option;
    }
    const std::string reload = serverTarget().underWine ? "a change of either file" : "SIGHUP reads both again";
    EXPECT_TRUE(listed(reload)) << reload;
}

TEST(CommandLine, helpAndVersionPrintAndExitWithoutStartingAnything) {
    useStandardHost();
    for (const char* help : {"--help", "-h"}) {
        ServerProcess server(withArguments({help}));
        EXPECT_EQ(server.exitStatus(), 0) << help;
        server.stop();
        std::vector<std::string> lines = server.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("Quorvel"), std::string::npos);
        for (const char* option : {"--port", "--bind", "--max-clients", "--max-per-address", "--allow", "--deny",
                                   "--allow-file", "--deny-file", "--exit-on-error", "--tag-texts", "--timestamps"}) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(option) != std::string::npos; }))
                << option;
        }
    }
    ServerProcess version(withArguments({"--version"}));
    EXPECT_EQ(version.exitStatus(), 0);
    version.stop();
    EXPECT_EQ(version.lines(), std::vector<std::string>{"Quorvel " QUORVEL_VERSION});
    TestClient nobody("127.0.0.101");
    EXPECT_EQ(nobody.error(), ECONNREFUSED);
}

struct PlaceCase {
    const char* title;
    std::vector<std::string> arguments;
    std::string addressLine;
    std::vector<std::pair<std::string, std::uint16_t>> reachable, unreachable;
};

class ListeningPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(ListeningPlace, isTheOneChosenAndTheAddressLineSaysIt) {
    const PlaceCase& c = GetParam();
    useStandardHost();
    ServerProcess server(withArguments(c.arguments));
    ASSERT_TRUE(server.waitUntilListening());
    std::vector<std::string> lines = server.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], c.addressLine);
    EXPECT_EQ(lines[2], "Also DNS: quorvel.test");
    EXPECT_EQ(lines[3], "Listening for connections...");
    for (auto [address, port] : c.reachable) {
        TestClient client("127.0.0.101", address, port);
        EXPECT_TRUE(client.connected()) << address << ":" << port;
    }
    for (auto [address, port] : c.unreachable) {
        TestClient client("127.0.0.101", address, port);
        EXPECT_EQ(client.error(), ECONNREFUSED) << address << ":" << port;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListeningPlace,
    ::testing::Values(
        PlaceCase{"Port", {"--port", "9099"}, "Server (local) IP: 127.0.0.20 Port: 9099", {{"127.0.0.20", 9099}},
                  {{"127.0.0.20", 8088}, {"127.0.0.7", 9099}}},
        PlaceCase{"Address", {"--bind", "127.0.0.7"}, "Server (local) IP: 127.0.0.7 Port: 8088", {{"127.0.0.7", 8088}},
                  {{"127.0.0.20", 8088}}},
        PlaceCase{"HostNameTakesItsFirstAddress", {"--bind", "relay.quorvel.test", "--port", "7000"},
                  "Server (local) IP: 127.0.0.7 Port: 7000", {{"127.0.0.7", 7000}}, {{"127.0.0.20", 7000}}},
        PlaceCase{"EveryInterface", {"--bind", "0.0.0.0"}, "Server (local) IP: 0.0.0.0 Port: 8088",
                  {{"127.0.0.7", 8088}, {"127.0.0.20", 8088}, {"127.0.0.1", 8088}}, {}},
        // An IPv4-mapped address is shown with its IPv4 address dotted.
        PlaceCase{"IPv4MappedAddress", {"--bind", "::ffff:127.0.0.20"}, "Server (local) IP: ::ffff:127.0.0.20 Port: 8088",
                  {{"127.0.0.20", 8088}}, {{"127.0.0.7", 8088}}}),
    [](const ::testing::TestParamInfo<PlaceCase>& testCase) { return std::string(testCase.param.title); });

class Limits : public ServerTest {
public:
    void SetUp() override {}
};

TEST_F(Limits, aClientOverTheLimitIsClosedAtOnceAndOneLineSaysWhy) {
    startServer(withArguments({"--max-clients", "2"}));
    TestClient a = join("127.0.0.101"), b = join("127.0.0.102");
    std::size_t from = server->lineCount();
    TestClient refused("127.0.0.103");
    EXPECT_TRUE(refused.endedByServer());
    EXPECT_TRUE(sawLine("Client refused, too many clients: 127.0.0.103", from));
    // A place comes free as the line of its client's leaving is out.
    a.close();
    ASSERT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
    TestClient c = join("127.0.0.104");
    ASSERT_TRUE(c.send("in"));
    EXPECT_EQ(b.receive(2), "in");
}

// A place is free once the line of the client that held it is out: a client
// that comes right after a disconnect or reset line is let in, every time,
// while a pair chats beside them to a room of readers, so that each pass
// has its sends to make after that line.
TEST_F(Limits, aPlaceIsFreeAsSoonAsTheLineOfItsLeavingIsOut) {
    constexpr int Readers = 36;
    startServer(withArguments({"--max-clients", std::to_string(Readers + 4)}));
    TestClient talker = join("127.0.0.101"), listener = join("127.0.0.102");
    std::vector<TestClient> readers;
    for (int i = 0; i < Readers; ++i) readers.push_back(join("127.0.8." + std::to_string(i + 1)));
    std::atomic<bool> chatting{true};
    std::thread chat([&] {
        for (int n = 0; n < 100000 && chatting; ++n) {
            if (!talker.send("chat;")) return;
        }
    });
    std::thread listening([&] {
        while (chatting) listener.receive(4096, 100ms);
    });
    struct Member {
        std::string address;
        TestClient client;
    };
    std::deque<Member> members;
    for (const char* address : {"127.0.6.1", "127.0.6.2"}) members.push_back(Member{address, join(address)});
    constexpr int Rounds = 60;
    for (int round = 0; round < Rounds && !HasFailure(); ++round) {
        Member leaving = std::move(members.front());
        members.pop_front();
        const std::string disconnected = "Client disconnected: " + leaving.address;
        std::size_t from = server->lineCount();
        if (round % 2 == 0) {
            leaving.client.finishSending();
            ASSERT_TRUE(server->waitForLine(disconnected, from));
        } else {
            leaving.client.reset();
            ASSERT_TRUE(server->waitFor(isResetEnd(leaving.address), from));
        }
        std::size_t before = server->lineCount();
        const std::string comer = "127.0.7." + std::to_string(round + 1);
        members.push_back(Member{comer, TestClient(comer)});
        ASSERT_TRUE(server->waitFor([&](const std::string& line) {
            return line == "Client connected: " + comer || line == "Client refused, too many clients: " + comer;
        }, before));
        ASSERT_TRUE(server->waitForLine("Client connected: " + comer, before, 0ms)) << "round " << round;
    }
    chatting = false;
    chat.join();
    listening.join();
}

TEST_F(Limits, oneAddressCannotTakeEverySlot) {
    startServer(withArguments({"--max-per-address", "2"}));
    TestClient a1 = join("127.0.0.101"), a2 = join("127.0.0.101");
    std::size_t from = server->lineCount();
    TestClient a3("127.0.0.101");
    EXPECT_TRUE(a3.endedByServer());
    EXPECT_TRUE(sawLine("Client refused, too many from its address: 127.0.0.101", from));
    TestClient other = join("127.0.0.102");
    ASSERT_TRUE(other.send("still room"));
    EXPECT_EQ(a1.receive(10), "still room");
    EXPECT_EQ(a2.receive(10), "still room");
}

// One address holds its places while four threads knock with it as fast as
// they can: a newcomer from another address is served all the same, and the
// console gets at most one refusal line a second for the address, the rest
// counted.
TEST_F(Limits, knockingAtALimitHoldsUpNoOneAndItsLinesAreBounded) {
    startServer(withArguments({"--max-per-address", "2"}));
    TestClient a1 = join("127.0.0.101"), a2 = join("127.0.0.101");
    std::size_t from = server->lineCount();
    std::atomic<bool> knocking{true};
    std::atomic<long> knocks{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> knockers;
    for (int i = 0; i < 4; ++i) {
        knockers.emplace_back([&] {
            // Bounded in count and time: the knocking stops by itself.
            for (int n = 0; n < 20000 && knocking; ++n) {
                TestClient knock("127.0.0.101");
                knocks += knock.connected() ? 1 : 0;
            }
        });
    }
    // The knocking fills the listen queue first.
    while (knocks < 200 && std::chrono::steady_clock::now() - started < Patience) std::this_thread::yield();
    TestClient newcomer = join("127.0.0.102");
    ASSERT_TRUE(newcomer.send("served"));
    EXPECT_EQ(a1.receive(6), "served");
    knocking = false;
    for (std::thread& knocker : knockers) knocker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string refused = "Client refused, too many from its address: 127.0.0.101";
    std::vector<std::string> lines = server->lines();
    long refusalLines = std::count(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), refused);
    EXPECT_GE(refusalLines, 1);
    EXPECT_LE(refusalLines, static_cast<long>(seconds) + 2) << knocks << " knocks in " << seconds << " s";
    // What had no line is counted, once a second has passed.
    EXPECT_TRUE(server->waitFor([](const std::string& line) { return line.rfind("Client refusals not shown: ", 0) == 0; },
                                from));
}

using ExitOnError = ServerTest;

TEST_F(ExitOnError, aPortTakenEndsTheServerWithStatus1AfterItsFailureLines) {
    ServerProcess second(withArguments({"--exit-on-error"}));
    EXPECT_EQ(second.exitStatus(), 1);
    second.stop();
    std::vector<std::string> expected = {"Quorvel 1.0, C++ server, Window x86, by Tovanek",
                                         "Server (local) IP: 127.0.0.20 Port: 8088", "Also DNS: quorvel.test",
                                         "Bind failed with error: 10048", "Listen failed with error: 10022"};
    EXPECT_EQ(second.lines(), expected);
    EXPECT_EQ(errorLines(second), std::vector<std::string>{"quorvel: 127.0.0.20 port 8088 is in use by another "
                                                           "program (10048); --exit-on-error ends the server"});
}

struct StartFailureCase {
    const char* title;
    std::vector<std::string> arguments;
    std::vector<std::string> launcher;
    std::string addressLine, bindLine, note;
    bool linuxOnly = false;
};

class StartFailure : public ::testing::TestWithParam<StartFailureCase> {};

// Why the server cannot listen, named once on standard error in the
// system's own words, beside the lines the console always had.
TEST_P(StartFailure, isNamedOnStandardErrorBesideItsLines) {
    const StartFailureCase& c = GetParam();
    // Wine's wineserver binds for quorvel.exe, with rights of its own.
    if (c.linuxOnly && serverTarget().underWine) GTEST_SKIP() << "the wineserver, not quorvel.exe, binds";
    useStandardHost();
    ServerOptions options = withArguments(c.arguments);
    options.launcher = c.launcher;
    ServerProcess server(options);
    EXPECT_EQ(server.exitStatus(), 1);
    server.stop();
    EXPECT_EQ(server.lines(), (std::vector<std::string>{"Quorvel 1.0, C++ server, Window x86, by Tovanek",
                                                        c.addressLine, "Also DNS: quorvel.test", c.bindLine,
                                                        "Listen failed with error: 10022"}));
    EXPECT_EQ(errorLines(server), std::vector<std::string>{c.note});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        // A documentation address: on no host, this private one either.
        StartFailureCase{"NotAnAddressOfThisMachine", {"--bind", "192.0.2.10", "--exit-on-error"}, {},
                         "Server (local) IP: 192.0.2.10 Port: 8088", "Bind failed with error: 10049",
                         "quorvel: 192.0.2.10 is not an address of this machine (10049); --exit-on-error ends the server"},
        // Root without CAP_NET_BIND_SERVICE, as a service without it runs.
        StartFailureCase{"NoRightToALowPort", {"--port", "80", "--exit-on-error"},
                         {"setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service", "--"},
                         "Server (local) IP: 127.0.0.20 Port: 80", "Bind failed with error: 10013",
                         "quorvel: no right to 127.0.0.20 port 80 (10013): a port below 1024 needs "
                         "CAP_NET_BIND_SERVICE; --exit-on-error ends the server",
                         true}),
    [](const ::testing::TestParamInfo<StartFailureCase>& testCase) { return std::string(testCase.param.title); });

// A room was asked for and cannot be joined at all: one line says why and
// the server ends with status 1, rather than serve its own clients alone.
TEST(ClusterStart, aLinkThatCannotStartIsOneLineAndExitStatus1) {
    // Wine gives a Windows thread a stack of its own choosing: the limit
    // below stops no thread of quorvel.exe.
    if (serverTarget().underWine) GTEST_SKIP() << "under Wine the stack limit stops no thread";
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // ThreadSanitizer's fixed memory layout does not survive a stack limit
    // that moves where the kernel maps memory; the server does not start.
    GTEST_SKIP() << "a ThreadSanitizer server cannot start with this stack limit";
#endif
#endif
    useStandardHost();
    ServerOptions options = withArguments({"--cluster", "nats://127.0.0.1:4222"});
    // Every new thread asks for a stack as large as the address space, so
    // none can be made: the link's thread fails to start.
    options.launcher = {"prlimit", "--stack=70368744177664", "--"};
    ServerProcess server(options);
    auto isWhy = [](const std::string& line) { return line.rfind("Cluster link could not start: no thread", 0) == 0; };
    // The lines may still be on their way when the process has ended.
    ASSERT_TRUE(server.waitFor(isWhy));
    EXPECT_EQ(server.exitStatus(), 1);
    std::vector<std::string> lines = server.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isWhy), 1);
    EXPECT_TRUE(isWhy(lines.back())) << lines.back();
}

TEST_F(Limits, exitOnErrorLeavesAServerThatListensAsItWas) {
    startServer(withArguments({"--exit-on-error"}));
    TestClient a = join("127.0.0.101"), b = join("127.0.0.102");
    ASSERT_TRUE(a.send("serving"));
    EXPECT_EQ(b.receive(7), "serving");
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace quorvel::testing
