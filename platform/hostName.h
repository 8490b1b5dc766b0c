#pragma once
// Looking up a host name the operator gave, before the server starts.

#include "platform/sockets.h"

#include <string>

namespace quorvel {

// The first IPv4 address the name resolves to; false when it has none. Safe
// before the sockets library has been started.
bool firstIPv4Address(const std::string& name, in_addr& address);

}  // namespace quorvel
