#pragma once
// Waiting for sockets to have something for us, so that an idle server sleeps
// instead of asking every socket again and again.
//
// One process-wide set of watched sockets. Only the relay thread adds, changes,
// removes and waits; any thread may wake a wait in progress.

#include "platform/sockets.h"

namespace quorvel {

struct SocketEvent {
    void* key;       // what the socket was watched with
    bool readable;   // data, an orderly close or an error is waiting
    bool writable;   // the socket takes more bytes
};

// Creates the set. The system's own multiplexer where it gives one (epoll on
// Linux), else the portable one (poll, WSAPoll), which asks every socket on
// every wait; without a wake channel a wait lasts at most WakelessWait.
// Callers see no difference but speed.
void startWatching();

constexpr int WakelessWait = 10;  // milliseconds

// 0 when the watch has the socket; else Winsock's number for why it refused
// it (the system's limits, a socket it has already), and the socket is not
// watched.
int watchSocket(SOCKET s, void* key);
// 0 when the watch now reports room in the socket as wanted; else the number.
int watchForSending(SOCKET s, void* key, bool wanted);
void unwatchSocket(SOCKET s);

// Waits up to timeoutMilliseconds (-1: without end) until a watched socket is
// ready or wakeWatcher is called; fills at most capacity events and returns
// their count. A wake alone returns 0.
int waitForSockets(SocketEvent* events, int capacity, int timeoutMilliseconds);

// Ends the current or the next wait early. Safe from any thread.
void wakeWatcher();

}  // namespace quorvel
