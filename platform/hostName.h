#pragma once
// Looking up a host name the operator gave, before the server starts.

#include "platform/endpoint.h"

#include <string>
#include <vector>

namespace quorvel {

// The first IPv4 address the name resolves to, into the endpoint (its port
// left as it is); false when it has none. Safe before the sockets library
// has been started.
bool firstIPv4Address(const std::string& name, Endpoint& endpoint);

// Every address the name resolves to, IPv4 and IPv6, each once, in the
// resolver's order, into addresses (their ports 0); false when it has none.
// Safe before the sockets library has been started.
bool allAddressesOf(const std::string& name, std::vector<Endpoint>& addresses);

// Whether the system's resolver takes the name for an IPv4 address written
// as a number (getaddrinfo with AI_NUMERICHOST): besides a.b.c.d also forms
// such as 0x7f000001, 2130706433, 0177.0.0.1 or 127.1, which a lookup would
// quietly turn into 127.0.0.1. Safe before the sockets library has been
// started.
bool resolverReadsAsAddress(const std::string& name);

}  // namespace quorvel
