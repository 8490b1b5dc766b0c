#pragma once
// Waiting for sockets to have something for us, so that an idle server sleeps
// instead of asking every socket again and again.
//
// A watch is a set of watched sockets that belongs to one loop: only the
// thread that runs the loop adds, changes, removes and waits; any thread may
// wake a wait in progress.

#include "platform/sockets.h"

#include <memory>

namespace quorvel {

struct SocketEvent {
    void* key;       // what the socket was watched with
    bool readable;   // data, an orderly close or an error is waiting
    bool writable;   // the socket takes more bytes
};

// Which multiplexer serves a watch. Best: the system's own where it gives
// one (epoll on Linux), else the portable one; Portable: poll(2) or WSAPoll,
// which ask every socket on every wait. Callers see no difference but speed.
enum class Multiplexer { Best, Portable };

// Without a wake channel a wait lasts at most this long.
constexpr int WakelessWait = 10;  // milliseconds

// The platform's own state: the multiplexer's set and the wake channel.
struct WatchState;

struct Watch {
    std::unique_ptr<WatchState> state;

    Watch();
    ~Watch();
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;
};

Watch makeWatch(Multiplexer multiplexer = Multiplexer::Best);

// 0 when the watch has the socket; else Winsock's number for why it refused
// it (the system's limits, a socket it has already), and the socket is not
// watched.
int watchSocket(Watch& watch, SOCKET s, void* key);
// 0 when the watch now reports room in the socket as wanted; else the number.
int watchForSending(Watch& watch, SOCKET s, void* key, bool wanted);
void unwatchSocket(Watch& watch, SOCKET s);

// Waits up to timeoutMilliseconds (-1: without end) until a watched socket is
// ready or the watch is woken; fills at most capacity events and returns
// their count. A wake alone returns 0.
int waitForSockets(Watch& watch, SocketEvent* events, int capacity, int timeoutMilliseconds);

// Ends the current or the next wait early. Safe from any thread, as long as
// the watch lives.
void wakeWatcher(Watch& watch);

// Waits up to timeoutMilliseconds until one socket, not in a watch, has
// something to read (for a listening socket: a connection to accept); false
// when the time ran out first.
bool waitUntilReadable(SOCKET s, int timeoutMilliseconds);

}  // namespace quorvel
