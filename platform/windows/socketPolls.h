#pragma once
// A watch on Windows as the system's sockets driver (AFD) offers it: poll
// requests that complete to an I/O completion port when their sockets are
// ready, as libuv and wepoll watch sockets. A wait costs the sockets that
// have something, not every watched one; WSAPoll and select hand the driver
// every socket on every call, which under Wine costs some microseconds per
// socket per wait in the wineserver, and more than that again per socket
// squared (about 100 ms a wait at 5,000 sockets).
//
// Only the watch's own thread calls these, but wakeSocketPolls, which any
// thread may.

#include "platform/sockets.h"
#include "platform/watch.h"

#include <cstddef>
#include <memory>

namespace quorvel {

struct SocketPolls;

struct SocketPollsEnd {
    void operator()(SocketPolls* polls) const;
};

using SocketPollsHandle = std::unique_ptr<SocketPolls, SocketPollsEnd>;

// The port and the socket the requests are made through; none when the
// system has no such driver, or it cannot be used (the watch then uses
// WSAPoll).
SocketPollsHandle startSocketPolls();

// As watchSocket, watchForSending and unwatchSocket.
int pollSocket(SocketPolls& polls, SOCKET s, void* key);
int pollSocketForSending(SocketPolls& polls, SOCKET s, bool wanted);
void stopPollingSocket(SocketPolls& polls, SOCKET s);

// As waitForSockets.
int waitForSocketPolls(SocketPolls& polls, SocketEvent* events, int capacity, int timeoutMilliseconds);

void wakeSocketPolls(SocketPolls& polls);

// The requests the watch has: one per socket that had something lately, one
// per group of quiet ones.
std::size_t socketPollRequests(const SocketPolls& polls);

}  // namespace quorvel
