#pragma once

#include "console/boundedLines.h"
#include "relay/accessList.h"
#include "relay/admission.h"
#include "relay/relayLoop.h"
#include "relay/webSocketConnection.h"
#include "server/startUp.h"

#include <chrono>

namespace quorvel {

// What the accept loop works with: the listening socket it accepts on, the
// relay loop it hands clients to, the counts of the operator's limits, who
// may join at all, and the lines of the clients refused.
struct Acceptor {
    Listener& listener;
    RelayLoop& relay;
    ClientCounts& counts;
    int keepAliveSeconds = 0;  // 0: no keepalive for the clients' sockets
    AccessList access{};  // without entries, anyone
    // What its clients speak: TCP, TLS (--tls-cert), or WebSocket over
    // either (--websocket) with the browsers' policy. The relay lets a client
    // of TLS or WebSocket join once its handshake is done; at most
    // mostHandshakes are under way at once (--max-handshakes).
    ConnectionKind kind = ConnectionKind::Plain;
    int mostHandshakes = MostHandshakesDefault;
    const BrowserPolicy* browsers = nullptr;
    // What the console says once a listening socket that start-up could not
    // make listens after all.
    std::string listeningLine = "Listening for connections...";
    BoundedLines refusals{"Client refusals not shown: "};
    // Accepts that failed for a connection that went before it was taken
    // (Wine reports it so): no pause before the next, and at most a line a
    // second, the rest counted.
    BoundedLines goneBeforeAccept{"Accept failures not shown: "};
};

enum AcceptOutcome {
    Registered = 0,      // a client was handed to the relay, which reports it as it joins
    Refused = 1,         // not allowed or over a limit: accepted, closed at once, reported or counted
    AcceptFailed = 2,    // accept failed, reported
    GoneBeforeAccept = 3 // the connection went before it was taken: reported or counted
};

// The main thread after start-up: accepts each new connection and registers
// it. Never returns. A listening socket that start-up could not make is
// tried again every ListenRetryInterval until it listens.
void acceptLoop(Acceptor& acceptor);

// One try of a listener that does not listen, after ListenRetryInterval:
// bound and listening at last ("Listening for connections..." again), or
// one accept, whose failure line says it is not. True once it listens.
bool tryListeningAgain(Acceptor& acceptor);

// One accept.
AcceptOutcome acceptClient(Acceptor& acceptor);

// How long to wait before the next accept after failures in a row: growing
// with each, up to about ten tries a second, so that a process out of
// descriptors neither spins nor floods the console. A refusal costs only
// its accept and its close: a host that keeps connecting past its limit
// holds up no one else.
std::chrono::milliseconds acceptRetryDelay(int failuresInARow);

}  // namespace quorvel
