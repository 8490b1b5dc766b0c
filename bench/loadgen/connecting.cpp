#include "connecting.h"

#include "output.h"
#include "transport.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// Source addresses 127.0.x.y, this many clients on each: far below the
// ephemeral ports one address has, whatever the run leaves in TIME_WAIT.
constexpr int ClientsPerSourceAddress = 200;

// Taken by the threads that connect clients side by side too.
std::atomic<int> sourceIndex{0};

// A connected socket, or -1. The buffer sizes are set before connecting, so
// that the window the peers agree on fits them.
int connectClient(const Transport& how, const sockaddr_in& server, int index, int receiveBuffer, int sendBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at connect, per destination: many clients per source address.
    setIntOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    if (receiveBuffer > 0) setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
    if (sendBuffer > 0) setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBuffer);
    sockaddr_in source = sourceAddress(index);
    setSendTimeout(fd, 2000ms);  // bounds the connect too
    bool connected = bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                     connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    if (!connected) {
        close(fd);
        return -1;
    }
    // Every text leaves at once; the timed texts measure the relay, not Nagle.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setSendTimeout(fd, 1000ms);
    if (!how.open(fd)) {
        close(fd);
        return -1;
    }
    rememberTransport(fd, how);
    return fd;
}

// How many connections wait in the server's accept queue, from the LISTEN
// line of /proc/net/tcp (its rx_queue); -1 when there is no such line. The
// listening sockets come first in that file, so its first page is enough.
int acceptQueueLength(const sockaddr_in& server) {
    char page[8192];
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return -1;
    std::size_t length = std::fread(page, 1, sizeof page - 1, table);
    std::fclose(table);
    page[length] = '\0';
    unsigned wantedAddress = server.sin_addr.s_addr;  // the file shows it as the kernel holds it
    unsigned wantedPort = ntohs(server.sin_port);
    std::stringstream lines(page);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        unsigned address = 0, port = 0, remoteAddress = 0, remotePort = 0, state = 0, sendQueue = 0, receiveQueue = 0;
        int fields = std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8X:%8X", &address, &port, &remoteAddress,
                                 &remotePort, &state, &sendQueue, &receiveQueue);
        const unsigned Listening = 0x0A;
        if (fields == 7 && state == Listening && port == wantedPort && (address == wantedAddress || address == 0)) {
            return static_cast<int>(receiveQueue);
        }
    }
    return -1;
}

// A server that accepts slowly and keeps a short accept queue (ncat's holds
// 10) drops the SYN of a connect that finds the queue full, and that client
// then waits a second for its retry. Waiting for room first keeps the
// connects as fast as the server accepts; false when it never makes room.
bool awaitAcceptRoom(const sockaddr_in& server, std::chrono::milliseconds patience) {
    constexpr int MostWaiting = 4;
    Clock::time_point deadline = Clock::now() + patience;
    for (int poll = 0; poll < 100000; ++poll) {
        int waiting = acceptQueueLength(server);
        if (waiting < MostWaiting) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

}  // namespace

sockaddr_in sourceAddress(int index) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    int third = 1 + index / ClientsPerSourceAddress;
    int fourth = 1 + index % ClientsPerSourceAddress;
    source.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(third) << 8) | static_cast<unsigned>(fourth));
    return source;
}

int takeSourceIndex() {
    return sourceIndex++;
}

void setIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::vector<int> connectClients(const sockaddr_in& server, int count, int receiveBuffer, int sendBuffer) {
    return connectClientsOver(transport(), server, count, receiveBuffer, sendBuffer);
}

std::vector<int> connectClientsOver(const Transport& how, const sockaddr_in& server, int count, int receiveBuffer,
                                    int sendBuffer) {
    std::vector<int> fds;
    Clock::time_point deadline = Clock::now() + 30s;
    int failuresInARow = 0;
    for (int i = 0; i < count && failuresInARow < 3 && Clock::now() < deadline; ++i) {
        if (!awaitAcceptRoom(server, 2000ms)) break;
        int fd = connectClient(how, server, takeSourceIndex(), receiveBuffer, sendBuffer);
        if (fd < 0) {
            ++failuresInARow;
            --i;
            continue;
        }
        failuresInARow = 0;
        fds.push_back(fd);
    }
    return fds;
}

std::vector<int> connectClientsSideBySide(const sockaddr_in& server, int count, int threads) {
    const int parts = std::max(1, threads);
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(parts));
    std::vector<std::thread> connecting;
    for (int i = 0; i < parts; ++i) {
        int share = count / parts + (i < count % parts ? 1 : 0);
        auto& mine = shares[static_cast<std::size_t>(i)];
        connecting.emplace_back([&server, &mine, share] { mine = connectClients(server, share); });
    }
    std::vector<int> fds;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        connecting[i].join();
        fds.insert(fds.end(), shares[i].begin(), shares[i].end());
    }
    return fds;
}

bool connectedAll(const std::vector<int>& fds, std::size_t wanted) {
    report("connected", static_cast<long long>(fds.size()));
    if (fds.size() == wanted) return true;
    report("served", 0LL);
    return false;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) {
        const Transport& used = transportOf(fd);
        forgetTransport(fd);
        used.close(fd);
    }
}

bool sendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline) {
    return transportOf(fd).sendWhole(fd, bytes, length, deadline);
}

}  // namespace loadgen
