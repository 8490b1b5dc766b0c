#pragma once
// Start-up: the banner, the sockets library, the local address and the
// listening socket. Every step runs whatever the earlier ones reported; each
// reports its own failure and nothing exits.

#include "platform/sockets.h"

#include <cstdint>
#include <string>

namespace quorvel {

constexpr std::uint16_t ServerPort = 8088;
constexpr WORD WinsockVersion = 0x0202;

extern SOCKET listenSocket;
extern sockaddr_in serverAddress;

void startWinsock();
std::string getLocalAddress();
void createListenSocket();
void bindListenSocket();
void startListening();

// The whole sequence, from the banner to "Listening for connections...".
void runStartUp();

}  // namespace quorvel
