#pragma once
// An address of either family and its port, as everything above the platform
// sees the address of a socket: the server's own, a peer's, the one --bind
// names. The platform turns it into the system's socket addresses and back,
// in the few calls that take or give one.

#include "platform/sockets.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvel {

enum class AddressFamily : unsigned char { IPv4, IPv6 };

struct Endpoint {
    AddressFamily family = AddressFamily::IPv4;
    // In network order, the most significant byte first; an IPv4 address in
    // the first four bytes, the rest zero.
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;  // in host order
};

bool operator==(const Endpoint& a, const Endpoint& b);

// An IPv4 endpoint from the address's four bytes, in network order.
Endpoint ipv4Endpoint(const unsigned char (&bytes)[4], std::uint16_t port);
// The unspecified address of the family ("0.0.0.0", "::"): every interface.
bool isUnspecified(const Endpoint& endpoint);

// What one peer is, whatever family its connection came with: the address's
// sixteen bytes, an IPv4 one as IPv4-mapped IPv6 (::ffff:a.b.c.d), so that
// a client connecting to a dual-stack socket counts as the same address as
// it would over IPv4.
using AddressKey = std::array<unsigned char, 16>;
AddressKey addressKey(const Endpoint& endpoint);

// An IPv4 address as four decimal numbers 0 to 255 with dots between, the
// only IPv4 form taken from the operator, so that 010.1 or 1.2.3 never mean
// an address the operator did not write; false when the text is none. The
// port is left as it is.
bool parseIPv4Address(std::string_view text, Endpoint& endpoint);

// An IPv6 address in its standard text (RFC 4291, without brackets or zone);
// false when the text is none.
bool parseIPv6Address(std::string_view text, Endpoint& endpoint);

// An address of either family as the operator writes one: IPv4 as above, or
// IPv6, also in brackets as in URLs ([::1]).
bool parseAddress(std::string_view text, Endpoint& endpoint);

// An IPv6 address with a zone, as a link-local one is written for one
// interface (fe80::1%eth0, also in brackets). No option takes one; this
// tells it apart from text that is no address at all.
bool isScopedIPv6Address(std::string_view text);

// The sockets calls that take or give an address, in the endpoint's terms.
// A socket for IPv6 takes IPv4 connections too (dual stack), so that "::" is
// every interface of both families.
SOCKET openStreamSocket(AddressFamily family);
int bindSocket(SOCKET s, const Endpoint& endpoint);
// accept, and the peer's endpoint; an IPv4 peer of a dual-stack socket is an
// IPv4 endpoint, never ::ffff:a.b.c.d.
SOCKET acceptConnection(SOCKET listening, Endpoint& peer);

// The conversions those calls make, for the platform and its tests.
Endpoint endpointFrom(const sockaddr_storage& address);
int socketAddressFrom(const Endpoint& endpoint, sockaddr_storage& address);

}  // namespace quorvel
