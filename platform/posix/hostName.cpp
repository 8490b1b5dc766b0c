// Name lookup for the operator's --bind and access lists, through the
// system's resolver.

#include "platform/hostName.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quorvel {

// Resolves names with getaddrinfo, which may block while a lookup runs. The IPv4 form takes the
// first entry, leaves the endpoint's port alone and changes nothing on failure; the list form
// gathers both families with the port set to 0. The last function asks whether a name is already a
// numeric address. A list that getaddrinfo returns is freed before the function ends.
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

bool allAddressesOf(const std::string& name, std::vector<Endpoint>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, std::min(sizeof address, std::size_t{entry->ai_addrlen}));
        Endpoint endpoint = endpointFrom(address);
        endpoint.port = 0;
        // The linear search drops repeats and keeps the resolver's order.
        if (std::find(addresses.begin(), addresses.end(), endpoint) == addresses.end()) addresses.push_back(endpoint);
    }
    freeaddrinfo(found);
    // A lookup that succeeds without an IPv4 or IPv6 entry still counts as failure.
    return !addresses.empty();
}

bool resolverReadsAsAddress(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Forbids a lookup, so the text alone decides; short forms such as 127.1 pass too.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

}  // namespace quorvel
