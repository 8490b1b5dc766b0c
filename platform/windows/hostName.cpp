// Name lookup for the operator's --bind. Winsock must be started for it; the
// lookup starts and releases it on its own, before start-up does.

#include "platform/hostName.h"

#include <cstring>

namespace quorvel {

bool firstIPv4Address(const std::string& name, Endpoint& endpoint) {
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool resolved = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
    if (resolved) {
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        endpoint.family = AddressFamily::IPv4;
        endpoint.address = {};
        std::memcpy(endpoint.address.data(), &address, 4);
        freeaddrinfo(found);
    }
    WSACleanup();
    return resolved;
}

bool resolverReadsAsAddress(const std::string& name) {
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    bool numeric = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0;
    if (numeric) freeaddrinfo(found);
    WSACleanup();
    return numeric;
}

}  // namespace quorvel
