// Name lookup for the operator's --bind, through the system's resolver.

#include "platform/hostName.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorvel {

bool firstIPv4Address(const std::string& name, Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    const ::in_addr& address = reinterpret_cast<const ::sockaddr_in*>(found->ai_addr)->sin_addr;
    endpoint.family = AddressFamily::IPv4;
    endpoint.address = {};
    std::memcpy(endpoint.address.data(), &address, 4);
    freeaddrinfo(found);
    return true;
}

bool resolverReadsAsAddress(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

}  // namespace quorvel
