// A watch on Windows. The best: the sockets driver's own poll requests on a
// completion port (platform/windows/socketPolls.h), where the system has
// them; the portable: WSAPoll over every watched socket, with a loopback
// datagram socket that another thread writes to for a wake.

#include "platform/pollSet.h"
#include "platform/watch.h"
#include "platform/windows/socketPolls.h"
#include "platform/windows/watch.h"

#include <algorithm>

namespace quorvel {

struct WatchState {
    SocketPollsHandle driver;  // the best, when there is one
    PollSet<WSAPOLLFD, SOCKET> pollSet;
    SOCKET wakeSocket = INVALID_SOCKET;

    ~WatchState() {
        if (wakeSocket != INVALID_SOCKET) closesocket(wakeSocket);
    }
};

namespace {

void drainWake(WatchState& state) {
    char bytes[64];
    while (recv(state.wakeSocket, bytes, sizeof bytes, 0) > 0) {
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

Watch::Watch() = default;
Watch::~Watch() = default;
Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&&) noexcept = default;

Watch makeWatch(Multiplexer multiplexer) {
    Watch watch;
    watch.state = std::make_unique<WatchState>();
    WatchState& state = *watch.state;
    if (multiplexer == Multiplexer::Best) state.driver = startSocketPolls();
    if (state.driver) return watch;
    state.wakeSocket = makeWakeSocket();
    // Entry 0 is the wake channel; without one, WSAPoll skips it.
    state.pollSet.add(state.wakeSocket, state.wakeSocket != INVALID_SOCKET ? POLLRDNORM : 0, nullptr);
    return watch;
}

bool watchingThroughDriver(const Watch& watch) {
    return static_cast<bool>(watch.state->driver);
}

std::size_t watchRequests(const Watch& watch) {
    return watch.state->driver ? socketPollRequests(*watch.state->driver) : 0;
}

int watchSocket(Watch& watch, SOCKET s, void* key) {
    if (watch.state->driver) return pollSocket(*watch.state->driver, s, key);
    return watch.state->pollSet.add(s, POLLRDNORM, key) ? 0 : WSAEINVAL;
}

int watchForSending(Watch& watch, SOCKET s, void*, bool wanted) {
    if (watch.state->driver) return pollSocketForSending(*watch.state->driver, s, wanted);
    SHORT interest = static_cast<SHORT>(wanted ? POLLRDNORM | POLLWRNORM : POLLRDNORM);
    return watch.state->pollSet.change(s, interest) ? 0 : WSAENOTSOCK;
}

void unwatchSocket(Watch& watch, SOCKET s) {
    if (watch.state->driver) stopPollingSocket(*watch.state->driver, s);
    else watch.state->pollSet.remove(s);
}

int waitForSockets(Watch& watch, SocketEvent* events, int capacity, int timeoutMilliseconds) {
    WatchState& state = *watch.state;
    if (state.driver) return waitForSocketPolls(*state.driver, events, capacity, timeoutMilliseconds);
    if (state.wakeSocket == INVALID_SOCKET) {
        timeoutMilliseconds = timeoutMilliseconds < 0 ? WakelessWait : std::min(timeoutMilliseconds, WakelessWait);
    }
    std::vector<WSAPOLLFD>& entries = state.pollSet.entries;
    int count = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMilliseconds);
    if (count <= 0) return 0;
    if (entries[0].revents != 0) drainWake(state);
    return state.pollSet.report(events, capacity, POLLRDNORM | POLLHUP | POLLERR | POLLNVAL, POLLWRNORM);
}

bool waitUntilReadable(SOCKET s, int timeoutMilliseconds) {
    WSAPOLLFD entry{};
    entry.fd = s;
    entry.events = POLLRDNORM;
    return WSAPoll(&entry, 1, timeoutMilliseconds) != 0;
}

void wakeWatcher(Watch& watch) {
    const WatchState& state = *watch.state;
    if (state.driver) {
        wakeSocketPolls(*state.driver);
        return;
    }
    if (state.wakeSocket == INVALID_SOCKET) return;
    char one = 1;
    send(state.wakeSocket, &one, 1, 0);
}

}  // namespace quorvel
