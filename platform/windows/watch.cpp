// The watched set on Windows: WSAPoll over every watched socket, with a
// loopback datagram socket that another thread writes to for a wake.

#include "platform/pollSet.h"
#include "platform/watch.h"

#include <algorithm>

namespace quorvel {
namespace {

PollSet<WSAPOLLFD, SOCKET> pollSet;
SOCKET wakeSocket = INVALID_SOCKET;

void drainWake() {
    char bytes[64];
    while (recv(wakeSocket, bytes, sizeof bytes, 0) > 0) {
    }
}

// A datagram socket on loopback, connected to itself: it takes datagrams from
// its own address and port only, so that no other program can wake the relay
// or fill its wake socket.
SOCKET makeWakeSocket() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
        connect(s, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
        ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

void startWatching() {
    wakeSocket = makeWakeSocket();
    // Entry 0 is the wake channel; without one, WSAPoll skips it.
    pollSet.add(wakeSocket, wakeSocket != INVALID_SOCKET ? POLLRDNORM : 0, nullptr);
}

int watchSocket(SOCKET s, void* key) {
    return pollSet.add(s, POLLRDNORM, key) ? 0 : WSAEINVAL;
}

int watchForSending(SOCKET s, void*, bool wanted) {
    return pollSet.change(s, static_cast<SHORT>(wanted ? POLLRDNORM | POLLWRNORM : POLLRDNORM)) ? 0 : WSAENOTSOCK;
}

void unwatchSocket(SOCKET s) {
    pollSet.remove(s);
}

int waitForSockets(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    if (wakeSocket == INVALID_SOCKET) {
        timeoutMilliseconds = timeoutMilliseconds < 0 ? WakelessWait : std::min(timeoutMilliseconds, WakelessWait);
    }
    std::vector<WSAPOLLFD>& entries = pollSet.entries;
    int count = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMilliseconds);
    if (count <= 0) return 0;
    if (entries[0].revents != 0) drainWake();
    return pollSet.report(events, capacity, POLLRDNORM | POLLHUP | POLLERR | POLLNVAL, POLLWRNORM);
}

void wakeWatcher() {
    if (wakeSocket == INVALID_SOCKET) return;
    char one = 1;
    send(wakeSocket, &one, 1, 0);
}

}  // namespace quorvel
