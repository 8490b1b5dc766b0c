#include "tests/support/testClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::testing {

::sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
}

SocketAddress socketAddress(const std::string& address, std::uint16_t port) {
    SocketAddress result;
    // A colon cannot occur in dotted IPv4 text, so it is enough to tell the families apart.
    if (address.find(':') == std::string::npos) {
        sockaddr_in v4 = ipv4(address, port);
        std::memcpy(&result.storage, &v4, sizeof v4);
        result.length = sizeof v4;
        return result;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    std::memcpy(&result.storage, &v6, sizeof v6);
    result.length = sizeof v6;
    return result;
}

namespace {

// Also true on hang-up or error, which poll reports unasked; the recv that follows tells these
// from data.
bool waitFor(int fd, short events, std::chrono::milliseconds patience) {
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, static_cast<int>(patience.count())) > 0;
}

}  // namespace

TestClient::TestClient(const std::string& sourceAddress, const std::string& serverAddress, std::uint16_t port,
                       int receiveBuffer) {
    SocketAddress source = socketAddress(sourceAddress, 0);
    SocketAddress server = socketAddress(serverAddress, port);
    fd = ::socket(source.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect: the window scale that TCP can use is settled in the handshake from
    // the buffer size.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Source port 0 lets the kernel choose one. When bind fails, connect is skipped and errno is
    // still that of bind.
    if (bind(fd, reinterpret_cast<sockaddr*>(&source.storage), source.length) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server.storage), server.length) != 0) {
        connectError = errno;
    }
}

bool waitUntilPortFree(const std::string& address, std::uint16_t port, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const sockaddr_in place = ipv4(address, port);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&place), sizeof place) == 0;
        ::close(fd);
        if (free) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 10);
    }
}

TestClient::TestClient(TestClient&& other) noexcept : fd(other.fd), connectError(other.connectError) {
    // Leaves the moved-from client without a descriptor, so that its destructor does not close
    // this one.
    other.fd = -1;
}

TestClient::~TestClient() {
    if (fd >= 0) ::close(fd);
}

bool TestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the
        // whole test.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string TestClient::receive(std::size_t count, std::chrono::milliseconds patience) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[65536];
    while (received.size() < count) {
        // Counted from a fixed deadline, so bytes that trickle in do not extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFor(fd, POLLIN, left)) break;
        // Never takes more than was asked for; the rest stays in the socket for the next call. For
        // 100000 bytes, a full first read of 65536 leaves 34464 to ask for.
        std::size_t wanted = std::min(sizeof buffer, count - received.size());
        ssize_t got = ::recv(fd, buffer, wanted, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

std::string TestClient::receiveUntil(std::string_view end, std::chrono::milliseconds patience) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[65536];
    while (received.size() < end.size() || received.compare(received.size() - end.size(), end.size(), end) != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFor(fd, POLLIN, left)) break;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

std::string TestClient::receiveAvailable() {
    std::string received;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

long TestClient::receiveSome(char* into, std::size_t most, std::chrono::milliseconds patience) {
    if (!waitFor(fd, POLLIN, patience)) return -1;
    ssize_t got = ::recv(fd, into, most, 0);
    return got < 0 ? 0 : static_cast<long>(got);
}

// Reads and discards data that came before the end, so lines a test still needs must be received
// first.
bool TestClient::endedByServer(std::chrono::milliseconds patience) {
    char byte;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFor(fd, POLLIN, left)) return false;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got <= 0) return true;
    }
}

void TestClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void TestClient::finishSending() {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void TestClient::reset() {
    // Lingering for zero seconds makes close drop unsent data and send RST, so it has to be set
    // before the close.
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

}  // namespace quorvel::testing
