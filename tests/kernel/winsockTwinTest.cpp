// The Linux twin of Winsock: the behaviour the server relies on where POSIX
// sockets would differ. Runs in the tests' private network, on loopback.

#include "platform/sockets.h"
#include "tests/support/privateNetwork.h"
#include "tests/kernel/kernelSockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

namespace quorvel::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

const sockaddr* asAddress(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

int bindTo(SOCKET s, std::uint16_t port) {
    sockaddr_in address = loopback(port);
    return bind(s, asAddress(address), sizeof address);
}

TEST(ErrorNumbers, mapsSystemErrorsToWinsockNumbersWithOneFallback) {
    const std::pair<int, int> cases[] = {
        {EWOULDBLOCK, 10035}, {EAGAIN, 10035},       {ECONNRESET, 10054}, {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {EINVAL, 10022},     {EMFILE, 10024},     {ENFILE, 10024},
        {ENOTSOCK, 10038},    {EBADF, 10038},        {ECONNABORTED, 10053}, {ENOBUFS, 10055},
        {ENOTCONN, 10057},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EACCES, 10013},
        {EPIPE, 10058},       {EINTR, 10004},        {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065},
        {ENOEXEC, 10107},     {0, 10107},            {-1, 10107},
    };
    for (auto [systemError, number] : cases) EXPECT_EQ(winsockError(systemError), number) << systemError;
}

TEST(WinsockTwin, listenOnASocketThatWasNeverBoundFailsWithInvalidArgument) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(listen(s, SOMAXCONN), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10022);
    ASSERT_EQ(bindTo(s, 0), 0);
    EXPECT_EQ(listen(s, SOMAXCONN), 0);
    closesocket(s);
}

TEST(WinsockTwin, callsOnSomethingThatIsNoSocketFailWithNotASocket) {
    EXPECT_EQ(listen(INVALID_SOCKET, SOMAXCONN), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10038);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10038);
    char byte;
    EXPECT_EQ(recv(INVALID_SOCKET, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10038);
}

TEST(WinsockTwin, twoServersNeverListenOnOneAddressAndPort) {
    SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(bindTo(first, 8088), 0);
    ASSERT_EQ(listen(first, SOMAXCONN), 0);
    SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(bindTo(second, 8088), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10048);
    closesocket(second);
    closesocket(first);
}

// The twin's address structure, byte order functions and address texts
// against the kernel's: what goes in through bind comes out of the system's
// getsockname, and the peer the system connected from comes out of accept.
TEST(WinsockTwin, addressesReachTheKernelAndComeBackAsTheSystemWritesThem) {
    struct Case {
        const char* listening;
        std::uint32_t listeningNumber;  // the same address, in host order
        std::uint16_t port;
        const char* peer;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001, 8088, "127.0.0.1"},
        {"127.0.0.20", 0x7F000014, 0x1234, "127.0.0.31"},
        {"127.1.2.3", 0x7F010203, 65000, "127.254.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listening);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(c.port);
        address.sin_addr.s_addr = inet_addr(c.listening);
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), c.listeningNumber);
        EXPECT_STREQ(inet_ntoa(address.sin_addr), c.listening);
        SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(bind(server, asAddress(address), sizeof address), 0) << WSAGetLastError();
        ASSERT_EQ(listen(server, SOMAXCONN), 0);
        EXPECT_EQ(kernelBoundAddress(static_cast<int>(server)), Endpoint(c.listening, c.port));

        SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(c.peer);
        ASSERT_EQ(bind(client, asAddress(from), sizeof from), 0) << WSAGetLastError();
        ASSERT_TRUE(kernelConnect(static_cast<int>(client), Endpoint(c.listening, c.port)));
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        SOCKET accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        ASSERT_NE(accepted, INVALID_SOCKET);
        EXPECT_EQ(peerLength, static_cast<int>(sizeof peer));
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(Endpoint(inet_ntoa(peer.sin_addr), ntohs(peer.sin_port)), kernelBoundAddress(static_cast<int>(client)));
        EXPECT_EQ(kernelPeerAddress(static_cast<int>(accepted)).first, c.peer);
        for (SOCKET s : {client, accepted, server}) closesocket(s);
    }
}

struct Connection {
    SOCKET server = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
};

Connection connectPair() {
    Connection c;
    c.server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bindTo(c.server, 0);
    listen(c.server, SOMAXCONN);
    c.client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    kernelConnect(static_cast<int>(c.client), kernelBoundAddress(static_cast<int>(c.server)));
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    c.accepted = accept(c.server, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    EXPECT_EQ(peerLength, 16);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    return c;
}

TEST(WinsockTwin, nonBlockingReceiveWithNothingWaitingWouldBlock) {
    Connection c = connectPair();
    ASSERT_NE(c.accepted, INVALID_SOCKET);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(c.accepted, FIONBIO, &on), 0);
    char buffer[512];
    EXPECT_EQ(recv(c.accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10035);
    ASSERT_EQ(send(c.client, "hi", 2, 0), 2);
    EXPECT_EQ(recv(c.accepted, buffer, sizeof buffer, 0), 2);
    closesocket(c.client);
    EXPECT_EQ(recv(c.accepted, buffer, sizeof buffer, 0), 0);
    for (SOCKET s : {c.accepted, c.server}) closesocket(s);
}

TEST(WinsockTwin, sendingToAPeerThatHasGoneFailsAndNeverEndsTheProcess) {
    Connection c = connectPair();
    resetOnClose(static_cast<int>(c.client));
    closesocket(c.client);
    // SIGPIPE would end this test process; the default action stays in place.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    int result = 0;
    for (int i = 0; i < 3 && result != SOCKET_ERROR; ++i) result = send(c.accepted, "gone?", 5, 0);
    EXPECT_EQ(result, SOCKET_ERROR);
    int error = WSAGetLastError();
    EXPECT_TRUE(error == 10054 || error == 10058) << error;
    for (SOCKET s : {c.accepted, c.server}) closesocket(s);
}

TEST(WinsockTwin, lastErrorBelongsToTheThreadThatFailed) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(listen(s, SOMAXCONN), SOCKET_ERROR);
    std::thread other([] { EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR); });
    other.join();
    EXPECT_EQ(WSAGetLastError(), 10022);
    closesocket(s);
}

// As Winsock's, the start-up call returns its error number and leaves the
// last error alone: start-up reports the value returned.
TEST(WinsockTwin, startupReturnsItsErrorNumberAndLeavesTheLastErrorAlone) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(listen(s, SOMAXCONN), SOCKET_ERROR);
    EXPECT_EQ(WSAStartup(0x0202, nullptr), 10014);
    EXPECT_EQ(WSAGetLastError(), 10022);
    WSADATA data;
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(WSAGetLastError(), 10022);
    closesocket(s);
}

std::u16string dnsDomain(DWORD bufferSize = 260) {
    std::vector<WCHAR> buffer(bufferSize + 1, u'#');
    DWORD size = bufferSize;
    if (!GetComputerNameExW(ComputerNameDnsDomain, buffer.data(), &size)) return u"(failed)";
    EXPECT_EQ(buffer[size], u'\0');
    return std::u16string(buffer.data(), size);
}

TEST(WinsockTwin, dnsDomainIsWhatFollowsTheFirstDotOfTheQualifiedName) {
    struct Case {
        std::string hostName;
        std::vector<std::string> addresses;
        std::u16string domain;
    };
    const Case cases[] = {
        {"relay.quorvel.test", {"127.0.0.7", "127.0.0.20"}, u"quorvel.test"},
        {"relay", {"127.0.0.7"}, u""},
        {"relay.east.quorvel.test", {"127.0.0.7"}, u"east.quorvel.test"},
        // A name that does not resolve is its own qualified name.
        {"lost.quorvel.test", {}, u"quorvel.test"},
    };
    for (const Case& c : cases) {
        setHost(c.hostName, c.addresses);
        EXPECT_EQ(dnsDomain(), c.domain) << c.hostName;
    }
}

TEST(WinsockTwin, dnsDomainAsksForMoreRoomWhenTheBufferIsTooSmall) {
    setHost("relay.quorvel.test", {"127.0.0.7"});
    WCHAR small[4];
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsDomain, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(dnsDomain(12), u"(failed)");
    EXPECT_EQ(dnsDomain(13), u"quorvel.test");
}

TEST(WinsockTwin, hostNameTooLongForTheBufferFails) {
    setHost("relay.quorvel.test", {"127.0.0.7"});
    char name[256];
    EXPECT_EQ(gethostname(name, 256), 0);
    EXPECT_STREQ(name, "relay.quorvel.test");
    EXPECT_EQ(gethostname(name, 4), SOCKET_ERROR);
}

}  // namespace
}  // namespace quorvel::testing
