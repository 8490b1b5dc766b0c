#pragma once
// The load's browsers (--websocket-port): a WebSocket client of our own on
// each socket (RFC 6455, client side), written apart from the server's
// websocket/ code, so that a fault the two shared could not hide. Its open
// sends the upgrade with a fresh key and waits for the 101 whose
// Sec-WebSocket-Accept answers that key; after it every byte a client sends
// goes out as one masked binary frame, and what it receives is the payload
// of the server's data frames, checked as it comes: unmasked, no reserved
// bits, known opcodes, control frames whole and short. A ping is answered
// with its pong, a close with a close, after which the client has ended.
// Plain TCP only: the socket stays blocking for sends, bounded by its send
// time-out, as a plain client's.

#include "options.h"
#include "transport.h"

#include <netinet/in.h>

#include <vector>

namespace loadgen {

const Transport& webSocketTransport();

// The clients that only receive: browsers on the same address's
// --websocket-port when one is given (whatever serves it: the relay itself,
// or a bridge in front of its TCP port), else as connectClients.
std::vector<int> connectReceivers(const Options& options, const sockaddr_in& server, int count);

// How many connections the client gave up on for the server's fault: a
// refused or wrong upgrade, or a frame a server may not send.
long long webSocketFaults();

}  // namespace loadgen
