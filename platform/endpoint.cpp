// The endpoint and the sockets calls that take one, over the platform's
// socket addresses. The same on every system: Winsock and our twin lay the
// addresses out alike.

#include "platform/endpoint.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvel {
namespace {

// The first twelve bytes of ::ffff:a.b.c.d; the IPv4 address is the four after them.
constexpr unsigned char MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isMappedIPv4(const unsigned char* bytes) {
    return std::memcmp(bytes, MappedPrefix, sizeof MappedPrefix) == 0;
}

}  // namespace

bool operator==(const Endpoint& a, const Endpoint& b) {
    // All sixteen bytes count, so the unused twelve of an IPv4 endpoint have to be zero. An IPv4
    // endpoint and its mapped IPv6 form differ here, though addressKey gives both the same key.
    return a.family == b.family && a.address == b.address && a.port == b.port;
}

Endpoint ipv4Endpoint(const unsigned char (&bytes)[4], std::uint16_t port) {
    Endpoint endpoint;
    std::copy(bytes, bytes + 4, endpoint.address.begin());
    endpoint.port = port;
    return endpoint;
}

bool isUnspecified(const Endpoint& endpoint) {
    // One test serves both families, because the bytes an IPv4 address does not use are zero.
    return std::all_of(endpoint.address.begin(), endpoint.address.end(), [](unsigned char b) { return b == 0; });
}

AddressKey addressKey(const Endpoint& endpoint) {
    if (endpoint.family == AddressFamily::IPv6) return endpoint.address;
    AddressKey key{};
    std::copy(std::begin(MappedPrefix), std::end(MappedPrefix), key.begin());
    std::copy(endpoint.address.begin(), endpoint.address.begin() + 4, key.begin() + 12);
    return key;
}

bool parseIPv4Address(std::string_view text, Endpoint& endpoint) {
    // The parts are gathered here first, so that endpoint is untouched when the text turns out to
    // be no address.
    unsigned char bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        std::size_t start = at;
        unsigned value = 0;
        // Three digits at most, so value cannot overflow. A fourth is left unread and fails as a
        // missing dot, or at the end as text left over: 1234.1.1.1 stops at the '4'.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        }
        std::size_t digits = at - start;
        // A lone 0 is taken, but 010 is refused for its leading zero, which some resolvers read as
        // octal.
        if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return false;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (at != text.size()) return false;
    endpoint.family = AddressFamily::IPv4;
    // Clears what an earlier IPv6 address may have left in the last twelve bytes, which would
    // upset operator== and isUnspecified.
    endpoint.address = {};
    std::copy(bytes, bytes + 4, endpoint.address.begin());
    return true;
}

bool parseIPv6Address(std::string_view text, Endpoint& endpoint) {
    // inet_pton takes a zone-less address alone; the length bound keeps a
    // long text from being copied for nothing.
    if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
    // inet_pton needs a terminating zero, which a string_view does not promise.
    std::string terminated(text);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, terminated.c_str(), bytes) != 1) return false;
    endpoint.family = AddressFamily::IPv6;
    std::copy(bytes, bytes + 16, endpoint.address.begin());
    return true;
}

bool parseAddress(std::string_view text, Endpoint& endpoint) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return parseIPv6Address(text.substr(1, text.size() - 2), endpoint);
    }
    return parseIPv4Address(text, endpoint) || parseIPv6Address(text, endpoint);
}

bool isScopedIPv6Address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::size_t percent = text.find('%');
    Endpoint address;
    return percent != std::string_view::npos && percent + 1 < text.size() &&
           parseIPv6Address(text.substr(0, percent), address);
}

Endpoint endpointFrom(const sockaddr_storage& address) {
    Endpoint endpoint;
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        // Copied into a variable of its own type rather than read through a cast pointer, which
        // keeps clear of the aliasing rules.
        std::memcpy(&v6, &address, sizeof v6);
        endpoint.port = ntohs(v6.sin6_port);
        if (isMappedIPv4(v6.sin6_addr.s6_addr)) {
            // family keeps its default, IPv4, and only the last four bytes are taken, so this peer
            // equals one accepted on an IPv4 socket.
            std::copy(v6.sin6_addr.s6_addr + 12, v6.sin6_addr.s6_addr + 16, endpoint.address.begin());
        } else {
            endpoint.family = AddressFamily::IPv6;
            std::copy(v6.sin6_addr.s6_addr, v6.sin6_addr.s6_addr + 16, endpoint.address.begin());
        }
        return endpoint;
    }
    // Any family but AF_INET6 is read as IPv4, so the caller must pass one of the two.
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    endpoint.port = ntohs(v4.sin_port);
    std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
    return endpoint;
}

int socketAddressFrom(const Endpoint& endpoint, sockaddr_storage& address) {
    address = sockaddr_storage{};
    if (endpoint.family == AddressFamily::IPv6) {
        // The flow label and scope id stay zero, since an Endpoint has no place for them.
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(endpoint.port);
        std::copy(endpoint.address.begin(), endpoint.address.end(), v6.sin6_addr.s6_addr);
        std::memcpy(&address, &v6, sizeof v6);
        // The length of the family's own structure, not of the whole storage, for bind to be
        // given.
        return static_cast<int>(sizeof v6);
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    std::memcpy(&v4.sin_addr, endpoint.address.data(), 4);
    std::memcpy(&address, &v4, sizeof v4);
    return static_cast<int>(sizeof v4);
}

SOCKET openStreamSocket(AddressFamily family) {
    if (family == AddressFamily::IPv4) return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        // Windows makes IPv6 sockets IPv6-only by default, Linux per system
        // setting: say it, so that "::" is both families everywhere.
        int bothFamilies = 0;
        // This has to come before bind, so it is done as soon as the socket exists.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&bothFamilies), sizeof bothFamilies);
    }
    return s;
}

int bindSocket(SOCKET s, const Endpoint& endpoint) {
    sockaddr_storage address;
    int length = socketAddressFrom(endpoint, address);
    return bind(s, reinterpret_cast<const sockaddr*>(&address), length);
}

SOCKET acceptConnection(SOCKET listening, Endpoint& peer) {
    sockaddr_storage address{};
    // accept reads the room in address from this and writes back the length it used.
    int length = static_cast<int>(sizeof address);
    SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
    // On failure peer keeps its old value, so the caller has to look at the returned socket first.
    if (accepted != INVALID_SOCKET) peer = endpointFrom(address);
    return accepted;
}

}  // namespace quorvel
