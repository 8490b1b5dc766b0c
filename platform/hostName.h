#pragma once
// Looking up a host name the operator gave, before the server starts.

#include "platform/endpoint.h"

#include <string>

namespace quorvel {

// The first IPv4 address the name resolves to, into the endpoint (its port
// left as it is); false when it has none. Safe before the sockets library
// has been started.
bool firstIPv4Address(const std::string& name, Endpoint& endpoint);

}  // namespace quorvel
