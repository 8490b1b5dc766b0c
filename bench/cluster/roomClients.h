#pragma once
// Clients of relays on a test network, from the tester's own addresses.

#include <netinet/in.h>

namespace clusterload {

// The tester's address for clients, 198.18.0.101 to 198.18.0.199 in turn:
// each client of one relay a source port of its address's own.
sockaddr_in testerSource(int index);

// A connected socket from source to relay, or -1 when it could not connect
// within a few tries.
int connectClient(const sockaddr_in& source, const sockaddr_in& relay);

}  // namespace clusterload
