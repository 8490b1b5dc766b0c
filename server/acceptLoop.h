#pragma once

#include "relay/admission.h"
#include "relay/relayLoop.h"
#include "server/startUp.h"

#include <chrono>

namespace quorvel {

// What the accept loop works with: the listening socket it accepts on, the
// relay loop it hands clients to, and the counts of the operator's limits.
struct Acceptor {
    Listener& listener;
    RelayLoop& relay;
    ClientCounts& counts;
};

// The main thread after start-up: accepts each new connection, registers it
// and reports it. Never returns.
void acceptLoop(Acceptor& acceptor);

// One accept: true when a client was registered, false when accept failed
// or the client was over a limit and refused (reported either way).
bool acceptClient(Acceptor& acceptor);

// How long to wait before the next accept after failures or refusals in a
// row: growing with each, up to about ten tries a second, so that an unusable
// listening socket, a process out of descriptors or a host that keeps
// connecting past its limit neither spins nor floods the console.
std::chrono::milliseconds acceptRetryDelay(int failuresInARow);

}  // namespace quorvel
