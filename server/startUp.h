#pragma once
// Start-up: the banner, the sockets library, the local address and the
// listening socket. Every step runs whatever the earlier ones reported; each
// reports its own failure and nothing exits.

#include "platform/endpoint.h"
#include "platform/ownedSocket.h"
#include "platform/sockets.h"
#include "server/options.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

constexpr WORD WinsockVersion = 0x0202;

// How often a listening socket that could not be made is tried again.
constexpr std::chrono::seconds ListenRetryInterval{5};

// The listening socket and the address it is bound to, made by start-up and
// then read by the accept loop only. The listener owns its socket.
struct Listener {
    OwnedSocket listenSocket;
    Endpoint serverAddress;
    bool failed = false;  // a step that prepares the socket failed
    int firstError = 0;   // the error of the first step that failed
    bool bound = false;   // the socket is bound, whether it listens or not
    bool libraryStopped = false;  // a failed socket call ended the sockets library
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

// What a start-up that could not listen comes to, for standard error: the
// cause in the system's own words and what the server does about it (tries
// again every ListenRetryInterval, or ends with --exit-on-error).
std::string whyNotListening(const Listener& listener, bool exitOnError);

// One more try at a listener whose start-up failed, without lines: its
// bound socket listens, or a fresh one is bound and listens. True when it
// listens; otherwise the listener is as it was.
bool listenAgain(Listener& listener);

// With --websocket, after the sequence: the browsers' listening socket, on
// the relay's address and the option's port; its failures are reported as
// the relay's are, and once it listens the console says where the page is:
// "Browsers: http://127.0.0.20:8080/". True when it listens.
bool startWebSocketListener(Listener& web, const Listener& relay, const Options& options);
std::string browsersLine(const Listener& web, const Options& options);

}  // namespace quorvel
