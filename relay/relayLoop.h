#pragma once

#include <chrono>

namespace quorvel {

// The pause after every pass.
constexpr std::chrono::milliseconds RelayPause{1};

// The relay thread: passes over the clients that have something waiting,
// relays every text to every other client and drops those that have gone.
// Never returns.
void relayLoop();

// What relayLoop is made of. startRelay readies the watch over the clients'
// sockets; relayTurn waits up to timeoutMilliseconds (-1: until something
// happens) for a client to have something waiting, then makes one pass holding
// clientListLock. Relay thread only.
void startRelay();
void relayTurn(int timeoutMilliseconds);

}  // namespace quorvel
