#pragma once
// Start-up: the banner, the sockets library, the local address and the
// listening socket. Every step runs whatever the earlier ones reported; each
// reports its own failure and nothing exits.

#include "platform/sockets.h"
#include "server/options.h"

#include <cstdint>
#include <string>

namespace quorvel {

constexpr WORD WinsockVersion = 0x0202;

extern SOCKET listenSocket;
extern sockaddr_in serverAddress;

void startWinsock();
std::string getLocalAddress();
void createListenSocket();
void bindListenSocket();
void startListening();

// The whole sequence, from the banner to "Listening for connections...", on
// the port and address the options choose. True when the listening socket
// listens. With exitOnError, a socket that cannot be bound or cannot listen
// ends the sequence after its failure lines, without the listening line.
bool runStartUp(const Options& options = Options{});

}  // namespace quorvel
