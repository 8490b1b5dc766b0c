#pragma once

#include "platform/endpoint.h"

#include <string>

namespace quorvel {

// The standard text of an endpoint's address, without its port: dotted
// decimal for IPv4, RFC 5952's form for IPv6 (lower-case hexadecimal, no
// leading zeros, the longest run of two or more zero groups as "::", an
// IPv4-mapped address as ::ffff:192.0.2.1).
std::string addressText(const Endpoint& endpoint);

// How the lines of a client's connect, disconnect, refusal and reset name
// it: by its address alone, as always, or with --show-ports (an opt-in, for
// operators who must tell apart clients of one address) as ADDRESS:PORT, an
// IPv6 address in brackets ([::1]:40000). Set once, before any line names a
// client.
void showPeerPorts(bool shown);
std::string peerText(const Endpoint& peer);

// The line of a reset: "Connection hardly closed", and with --show-ports
// ": " and the client.
void writeResetLine(const Endpoint& peer);

}  // namespace quorvel
