#pragma once

#include <chrono>

namespace quorvel {

// The pause after every pass.
constexpr std::chrono::milliseconds RelayPause{1};

// Readies the watch over the clients' sockets. Called once, before the relay
// thread and the accept loop start, so that both find it made.
void startRelay();

// The relay thread: passes over the clients that have something waiting,
// relays every text to every other client and drops those that have gone.
// Never returns.
void relayLoop();

// One turn of relayLoop: waits up to timeoutMilliseconds (-1: until something
// happens) for a client to have something waiting, then makes one pass
// holding clientListLock. Relay thread only.
void relayTurn(int timeoutMilliseconds);

}  // namespace quorvel
