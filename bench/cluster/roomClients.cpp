/*
 * Opens the TCP connections of the load, each bound to a given source address and tried a few
 * times before giving up.
 */
#include "roomClients.h"

#include "../loadgen/connecting.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace clusterload {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t FirstTesterClient = (198u << 24) | (18u << 16) | 101u;  // 198.18.0.101
constexpr int TesterClients = 99;
constexpr int ConnectTries = 3;

int tryConnect(const sockaddr_in& source, const sockaddr_in& relay) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at connect, per destination.
    loadgen::setIntOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    loadgen::setSendTimeout(fd, 3000ms);  // bounds the connect too
    // Binding first fixes the source address; its port is 0, which leaves the choice of port to
    // the system.
    bool connected = bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                     connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0;
    if (!connected) {
        close(fd);
        return -1;
    }
    loadgen::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    loadgen::setSendTimeout(fd, 1000ms);
    return fd;
}

}  // namespace

sockaddr_in testerSource(int index) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(FirstTesterClient + static_cast<std::uint32_t>(index % TesterClients));
    return source;
}

int connectClient(const sockaddr_in& source, const sockaddr_in& relay) {
    // Each try takes a fresh socket, as one whose connect failed is not reliably usable again.
    // Three tries of at most about 3 s bound the wait for a silent relay to some 9 s.
    for (int attempt = 0; attempt < ConnectTries; ++attempt) {
        int fd = tryConnect(source, relay);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace clusterload
