#pragma once
// Start-up: the banner, the sockets library, the local address and the
// listening socket. Every step runs whatever the earlier ones reported; each
// reports its own failure and nothing exits.

#include "platform/endpoint.h"
#include "platform/ownedSocket.h"
#include "platform/sockets.h"
#include "server/options.h"

#include <cstdint>
#include <string>

namespace quorvel {

constexpr WORD WinsockVersion = 0x0202;

// The listening socket and the address it is bound to, made by start-up and
// then read by the accept loop only. The listener owns its socket.
struct Listener {
    OwnedSocket listenSocket;
    Endpoint serverAddress;
    bool failed = false;  // a step that prepares the socket failed
};

void startWinsock();
Endpoint getLocalAddress();
void createListenSocket(Listener& listener);
void bindListenSocket(Listener& listener);
void startListening(Listener& listener);

// The whole sequence, from the banner to "Listening for connections...", on
// the port and address the options choose. True when the listening socket
// listens. With exitOnError, a socket that cannot be bound or cannot listen
// ends the sequence after its failure lines, without the listening line.
bool runStartUp(Listener& listener, const Options& options = Options{});

// With --websocket, after the sequence: the browsers' listening socket, on
// the relay's address and the option's port; its failures are reported as
// the relay's are, and once it listens the console says where the page is:
// "Browsers: http://127.0.0.20:8080/". True when it listens.
bool startWebSocketListener(Listener& web, const Listener& relay, const Options& options);

}  // namespace quorvel
