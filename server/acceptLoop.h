#pragma once

#include <chrono>

namespace quorvel {

// The main thread after start-up: accepts each new connection, registers it
// and reports it. Never returns.
void acceptLoop();

// One accept: true when a client was registered, false when accept failed
// or the client was over a limit and refused (reported either way).
bool acceptClient();

// How long to wait before the next accept after failures or refusals in a
// row: growing with each, up to about ten tries a second, so that an unusable
// listening socket, a process out of descriptors or a host that keeps
// connecting past its limit neither spins nor floods the console.
std::chrono::milliseconds acceptRetryDelay(int failuresInARow);

}  // namespace quorvel
