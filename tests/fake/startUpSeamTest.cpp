// The start-up cascade where real failures are hard to make: each step runs
// whatever the earlier ones reported, and every failure is one line.

#include "server/startUp.h"
#include "tests/fake/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::testing {
namespace {

const std::string Banner = "Quorvel 1.0, C++ server, Window x86, by Tovanek";
const std::string Listening = "Listening for connections...";

struct CascadeCase {
    const char* title;
    std::function<void(fake::HostScript&)> script;
    std::vector<std::string> lines;
    std::string boundAddress;  // empty: nothing was bound
    int cleanups;
};

class StartUpCascade : public ::testing::TestWithParam<CascadeCase> {
protected:
    void SetUp() override { fake::resetAll(); }
};

std::string textOf(const Endpoint& address) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, address.address.data(), text, sizeof text);
    return text;
}

TEST_P(StartUpCascade, writesEachLineInOrderAndGoesOn) {
    const CascadeCase& c = GetParam();
    c.script(fake::hostScript());
    Listener listener;
    EXPECT_EQ(capturedLines([&] { runStartUp(listener); }), c.lines);
    EXPECT_EQ(fake::hostRecord().cleanups, c.cleanups);
    if (c.boundAddress.empty()) {
        EXPECT_FALSE(fake::hostRecord().bound);
    } else {
        const Endpoint& bound = fake::hostRecord().boundAddress;
        EXPECT_TRUE(fake::hostRecord().bound);
        EXPECT_EQ(fake::hostRecord().socketFamily, AF_INET);
        EXPECT_EQ(bound.family, AddressFamily::IPv4);
        EXPECT_EQ(bound.port, 8088);
        EXPECT_EQ(textOf(bound), c.boundAddress);
        EXPECT_EQ(fake::hostRecord().listenBacklog, SOMAXCONN);
    }
}

const std::string AddressLine = "Server (local) IP: 127.0.0.20 Port: 8088";
const std::string DnsLine = "Also DNS: quorvel.test";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpCascade,
    ::testing::Values(
        CascadeCase{"AllWell", [](fake::HostScript&) {}, {Banner, AddressLine, DnsLine, Listening}, "127.0.0.20", 0},
        CascadeCase{"WinsockFails",
                    [](fake::HostScript& s) { s.startupResult = 10091; },
                    {Banner, "WSAStartup failed with error: 10091", AddressLine, DnsLine, Listening},
                    "127.0.0.20",
                    0},
        CascadeCase{"SocketFailsThenCleanupAndTheLaterStepsFailInTurn",
                    [](fake::HostScript& s) { s.socketError = 10024; },
                    {Banner, AddressLine, DnsLine, "Socket failed with error: 10024",
                     "Bind failed with error: 10038", "Listen failed with error: 10038", Listening},
                    "",
                    1},
        CascadeCase{"BindFailsThenListenFails",
                    [](fake::HostScript& s) { s.bindError = 10048; },
                    {Banner, AddressLine, DnsLine, "Bind failed with error: 10048",
                     "Listen failed with error: 10022", Listening},
                    "",
                    0},
        CascadeCase{"ListenFails",
                    [](fake::HostScript& s) { s.listenError = 10055; },
                    {Banner, AddressLine, DnsLine, "Listen failed with error: 10055", Listening},
                    "127.0.0.20",
                    0},
        CascadeCase{"HostNameFails",
                    [](fake::HostScript& s) { s.hostNameError = 10093; },
                    {Banner, "Quering local hostname failed with error: 10093",
                     "Server (local) IP: 127.0.0.1 Port: 8088", DnsLine, Listening},
                    "127.0.0.1",
                    0},
        CascadeCase{"NameDoesNotResolve",
                    [](fake::HostScript& s) { s.resolves = false; },
                    {Banner, "Server (local) IP: 127.0.0.1 Port: 8088", DnsLine, Listening},
                    "127.0.0.1",
                    0},
        CascadeCase{"NoAddresses",
                    [](fake::HostScript& s) { s.addresses = {}; },
                    {Banner, "Server (local) IP: 127.0.0.1 Port: 8088", DnsLine, Listening},
                    "127.0.0.1",
                    0},
        CascadeCase{"OneAddress",
                    [](fake::HostScript& s) { s.addresses = {"10.0.0.7"}; },
                    {Banner, "Server (local) IP: 10.0.0.7 Port: 8088", DnsLine, Listening},
                    "10.0.0.7",
                    0},
        CascadeCase{"TheSecondOfMany",
                    [](fake::HostScript& s) { s.addresses = {"10.0.0.7", "192.168.1.20", "172.16.0.1"}; },
                    {Banner, "Server (local) IP: 192.168.1.20 Port: 8088", DnsLine, Listening},
                    "192.168.1.20",
                    0},
        CascadeCase{"DomainQueryFails",
                    [](fake::HostScript& s) { s.domainFails = true; },
                    {Banner, AddressLine, "Also DNS: ", Listening},
                    "127.0.0.20",
                    0},
        CascadeCase{"DomainIsUtf8OnTheConsole",
                    [](fake::HostScript& s) { s.domain = u"b\u00fccher.example"; },
                    {Banner, AddressLine, "Also DNS: b\xc3\xbc" "cher.example", Listening},
                    "127.0.0.20",
                    0},
        CascadeCase{"EverythingFails",
                    [](fake::HostScript& s) {
                        s.startupResult = 10092;
                        s.hostNameError = 10093;
                        s.domainFails = true;
                        s.socketError = 10093;
                    },
                    {Banner, "WSAStartup failed with error: 10092",
                     "Quering local hostname failed with error: 10093", "Server (local) IP: 127.0.0.1 Port: 8088",
                     "Also DNS: ", "Socket failed with error: 10093", "Bind failed with error: 10038",
                     "Listen failed with error: 10038", Listening},
                    "",
                    1}),
    [](const ::testing::TestParamInfo<CascadeCase>& testCase) { return std::string(testCase.param.title); });

struct NoteCase {
    const char* title;
    std::function<void(fake::HostScript&)> script;
    std::uint16_t port;
    bool exitOnError;
    std::string note;
};

class StartUpNote : public ::testing::TestWithParam<NoteCase> {
protected:
    void SetUp() override { fake::resetAll(); }
};

// A start-up that cannot listen is named by its first failure, in words an
// operator acts on, and says what the server does next.
TEST_P(StartUpNote, namesTheFirstFailureAndWhatComesNext) {
    const NoteCase& c = GetParam();
    c.script(fake::hostScript());
    Options options;
    options.port = c.port;
    options.exitOnError = c.exitOnError;
    Listener listener;
    bool listening = true;
    capturedLines([&] { listening = runStartUp(listener, options); });
    EXPECT_FALSE(listening);
    EXPECT_EQ(whyNotListening(listener, c.exitOnError), c.note);
}

const std::string TryingAgain = "; trying again every 5 s; --exit-on-error ends instead";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpNote,
    ::testing::Values(
        NoteCase{"PortInUse", [](fake::HostScript& s) { s.bindError = 10048; }, 8088, false,
                 "quorvel: 127.0.0.20 port 8088 is in use by another program (10048)" + TryingAgain},
        NoteCase{"PortInUseWithExitOnError", [](fake::HostScript& s) { s.bindError = 10048; }, 8088, true,
                 "quorvel: 127.0.0.20 port 8088 is in use by another program (10048); --exit-on-error ends the server"},
        NoteCase{"NoRightToThePort", [](fake::HostScript& s) { s.bindError = 10013; }, 80, false,
                 "quorvel: no right to 127.0.0.20 port 80 (10013): a port below 1024 needs CAP_NET_BIND_SERVICE" +
                     TryingAgain},
        NoteCase{"NotAnAddressOfThisMachine", [](fake::HostScript& s) { s.bindError = 10049; }, 8088, false,
                 "quorvel: 127.0.0.20 is not an address of this machine (10049)" + TryingAgain},
        NoteCase{"ListenFails", [](fake::HostScript& s) { s.listenError = 10055; }, 8088, false,
                 "quorvel: cannot listen on 127.0.0.20 port 8088 (10055)" + TryingAgain},
        // The socket's failure, not the bind's and listen's that follow it.
        NoteCase{"SocketFails", [](fake::HostScript& s) { s.socketError = 10024; }, 9000, false,
                 "quorvel: cannot listen on 127.0.0.20 port 9000 (10024)" + TryingAgain}),
    [](const ::testing::TestParamInfo<NoteCase>& testCase) { return std::string(testCase.param.title); });

// "::" is every interface of both families: one IPv6 socket that takes IPv4
// connections too.
TEST(StartUp, anIPv6AddressGetsADualStackSocket) {
    fake::resetAll();
    Options options;
    options.bindGiven = true;
    ASSERT_TRUE(parseIPv6Address("::", options.bindAddress));
    Listener listener;
    EXPECT_EQ(capturedLines([&] { runStartUp(listener, options); }),
              (std::vector<std::string>{Banner, "Server (local) IP: :: Port: 8088", "Also DNS: quorvel.test", Listening}));
    EXPECT_EQ(fake::hostRecord().socketFamily, AF_INET6);
    EXPECT_TRUE(fake::hostRecord().bothFamilies);
    EXPECT_EQ(fake::hostRecord().boundAddress.family, AddressFamily::IPv6);
    EXPECT_EQ(fake::hostRecord().boundAddress.port, 8088);
}

}  // namespace
}  // namespace quorvel::testing
