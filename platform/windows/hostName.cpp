// Name lookup for the operator's --bind and access lists. Winsock must be
// started for it; each lookup starts and releases it on its own, before
// start-up does.

#include "platform/hostName.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

// On failure the endpoint is left as it was; on success its family and address are replaced and
// its port is kept.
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
        // An IPv4 address fills only the first four bytes; clearing first leaves nothing of an
        // earlier address behind them.
        endpoint.address = {};
        std::memcpy(endpoint.address.data(), &address, 4);
        freeaddrinfo(found);
    }
    // Balances the successful WSAStartup, also when the lookup failed; the result list has been
    // freed by then.
    WSACleanup();
    return resolved;
}

// Gathers IPv4 and IPv6 addresses in the resolver's order, each once. The list is emptied first,
// so a failed lookup returns false with nothing left from before.
bool allAddressesOf(const std::string& name, std::vector<Endpoint>& addresses) {
    addresses.clear();
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            sockaddr_storage address{};
            // Copies no more than either side holds; the rest of the storage stays zero.
            std::memcpy(&address, entry->ai_addr, std::min(sizeof address, std::size_t{entry->ai_addrlen}));
            Endpoint endpoint = endpointFrom(address);
            // Set before the comparison below, so that a port cannot make equal addresses look
            // different.
            endpoint.port = 0;
            bool known = std::find(addresses.begin(), addresses.end(), endpoint) != addresses.end();
            if (!known) addresses.push_back(endpoint);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
    return !addresses.empty();
}

bool resolverReadsAsAddress(const std::string& name) {
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // With this flag getaddrinfo only parses the text and asks no name server, so a host name
    // fails at once. An IPv6 literal fails too, as the family is AF_INET.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    bool numeric = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0;
    if (numeric) freeaddrinfo(found);
    WSACleanup();
    return numeric;
}

}  // namespace quorvel
