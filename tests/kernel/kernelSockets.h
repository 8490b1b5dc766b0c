#pragma once
// What the kernel holds about a socket, read past the Winsock twin through
// the C library's own calls. Kept apart from the twin's tests, which then see
// only the twin's names: where the system's socket headers are included,
// their macros stand in for some of those names (htons, for one).

#include <cstdint>
#include <string>
#include <utility>

namespace quorvel::testing {

// A dotted IPv4 address and a port.
using Endpoint = std::pair<std::string, std::uint16_t>;

// Where a socket is bound, and where its peer is; ("(failed)", 0) when the
// system cannot say.
Endpoint kernelBoundAddress(int fd);
Endpoint kernelPeerAddress(int fd);

// Connects the socket through the system's connect, which the twin does not
// give. False when that fails.
bool kernelConnect(int fd, const Endpoint& to);

// Makes the socket's close reset the connection (no lingering, RST).
void resetOnClose(int fd);

}  // namespace quorvel::testing
