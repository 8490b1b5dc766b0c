#pragma once

#include "platform/endpoint.h"

#include <string>

namespace quorvel {

// The standard text of an endpoint's address, without its port: dotted
// decimal for IPv4, RFC 5952's form for IPv6 (lower-case hexadecimal, no
// leading zeros, the longest run of two or more zero groups as "::").
std::string addressText(const Endpoint& endpoint);

}  // namespace quorvel
