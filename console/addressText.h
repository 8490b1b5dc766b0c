#pragma once

#include "platform/sockets.h"

#include <string>

namespace quorvel {

// The dotted decimal text of an IPv4 address, without its port.
std::string addressText(const sockaddr_in& address);

}  // namespace quorvel
