#pragma once
// A line client for the tests: a TCP connection to the server from a source
// address of the test's choosing, so that connect and disconnect lines tell
// clients apart.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::testing {

using namespace std::chrono_literals;

// The address the server of the tests listens on: the host's second address.
inline const std::string ServerAddress = "127.0.0.20";
constexpr std::uint16_t ServerPort = 8088;

// An IPv4 socket address from dotted text and a port.
::sockaddr_in ipv4(const std::string& address, std::uint16_t port);

// A socket address of either family from its text (IPv6 when it holds a
// colon) and a port, and its length.
struct SocketAddress {
    ::sockaddr_storage storage{};
    ::socklen_t length = 0;
};
SocketAddress socketAddress(const std::string& address, std::uint16_t port);

// Until the address and port can be bound (no listening socket holds them),
// or patience runs out: under Wine the wineserver lets a killed server's
// sockets go a while after the server has gone. There is no event of that
// to wait for, so it is looked at every few milliseconds.
bool waitUntilPortFree(const std::string& address, std::uint16_t port, std::chrono::milliseconds patience);

class TestClient {
public:
    // A receiveBuffer above 0 sets the socket's receive buffer before it
    // connects, to make a reader that the server's sends fill quickly.
    explicit TestClient(const std::string& sourceAddress, const std::string& serverAddress = ServerAddress,
                        std::uint16_t port = ServerPort, int receiveBuffer = 0);
    ~TestClient();
    TestClient(TestClient&& other) noexcept;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd >= 0 && connectError == 0; }
    int error() const { return connectError; }

    // Sends every byte, waiting for room as long as it takes.
    bool send(std::string_view bytes);
    // Until count bytes have come, the connection ends or patience runs out.
    std::string receive(std::size_t count, std::chrono::milliseconds patience = 20s);
    // Until what has come ends with end, the connection ends or patience
    // runs out.
    std::string receiveUntil(std::string_view end, std::chrono::milliseconds patience = 20s);
    // Whatever has come by now, without waiting.
    std::string receiveAvailable();
    // What one receive gives, at most most bytes: their count, 0 once the
    // connection has ended, -1 when nothing came within patience.
    long receiveSome(char* into, std::size_t most, std::chrono::milliseconds patience);
    // True when the server has closed the connection: end of file or reset.
    bool endedByServer(std::chrono::milliseconds patience = 20s);

    void close();  // orderly: FIN, unless bytes wait unread (then a reset)
    void finishSending();  // orderly whatever waits unread: FIN, still open for reading
    void reset();  // abortive: RST

    int descriptor() const { return fd; }

private:
    int fd = -1;
    int connectError = 0;
};

}  // namespace quorvel::testing
