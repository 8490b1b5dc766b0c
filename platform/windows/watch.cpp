// The watched set on Windows: WSAPoll over every watched socket, with a
// loopback datagram socket that another thread writes to for a wake.

#include "platform/watch.h"

#include <unordered_map>
#include <vector>

namespace quorvel {
namespace {

// Entry 0 is the wake socket; every other entry is a watched socket.
std::vector<WSAPOLLFD> pollSet;
std::vector<void*> keys;
std::unordered_map<SOCKET, std::size_t> places;
SOCKET wakeSocket = INVALID_SOCKET;
sockaddr_in wakeAddress{};

void drainWake() {
    char bytes[64];
    while (recv(wakeSocket, bytes, sizeof bytes, 0) > 0) {
    }
}

}  // namespace

bool startWatching() {
    wakeSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wakeSocket == INVALID_SOCKET) return false;
    wakeAddress.sin_family = AF_INET;
    wakeAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    wakeAddress.sin_port = 0;
    int length = sizeof wakeAddress;
    u_long nonBlocking = 1;
    if (bind(wakeSocket, reinterpret_cast<sockaddr*>(&wakeAddress), length) == SOCKET_ERROR ||
        getsockname(wakeSocket, reinterpret_cast<sockaddr*>(&wakeAddress), &length) == SOCKET_ERROR ||
        ioctlsocket(wakeSocket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        closesocket(wakeSocket);
        wakeSocket = INVALID_SOCKET;
        return false;
    }
    pollSet.push_back(WSAPOLLFD{wakeSocket, POLLRDNORM, 0});
    keys.push_back(nullptr);
    return true;
}

void watchSocket(SOCKET s, void* key) {
    places[s] = pollSet.size();
    pollSet.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
    keys.push_back(key);
}

void watchForSending(SOCKET s, void*, bool wanted) {
    auto found = places.find(s);
    if (found == places.end()) return;
    pollSet[found->second].events = static_cast<SHORT>(wanted ? POLLRDNORM | POLLWRNORM : POLLRDNORM);
}

void unwatchSocket(SOCKET s) {
    auto found = places.find(s);
    if (found == places.end()) return;
    std::size_t place = found->second;
    places.erase(found);
    // The last entry takes the freed place, so removal costs the same at any size.
    if (place != pollSet.size() - 1) {
        pollSet[place] = pollSet.back();
        keys[place] = keys.back();
        places[pollSet[place].fd] = place;
    }
    pollSet.pop_back();
    keys.pop_back();
}

int waitForSockets(SocketEvent* events, int capacity, int timeoutMilliseconds) {
    int count = WSAPoll(pollSet.data(), static_cast<ULONG>(pollSet.size()), timeoutMilliseconds);
    if (count <= 0) return 0;
    if (pollSet[0].revents != 0) drainWake();
    int filled = 0;
    for (std::size_t i = 1; i < pollSet.size() && filled < capacity; ++i) {
        SHORT revents = pollSet[i].revents;
        if (revents == 0) continue;
        events[filled++] = SocketEvent{keys[i], (revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0,
                                       (revents & POLLWRNORM) != 0};
    }
    return filled;
}

void wakeWatcher() {
    char one = 1;
    sendto(wakeSocket, &one, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddress), sizeof wakeAddress);
}

}  // namespace quorvel
