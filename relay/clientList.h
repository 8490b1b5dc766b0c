#pragma once
// The clients of a relay loop, in the order they were accepted. The accept
// loop hands new clients over; the relay thread takes them in, passes over
// them and removes them. Every access to `clients` holds clientListLock.

#include "relay/relayLoop.h"

namespace quorvel {

// Hands a new client to the relay thread and wakes it, without waiting for a
// pass: it joins `clients` at the start of the next pass.
void appendClient(RelayLoop& relay, Client client);

// Moves the clients handed over since the last call to the end of `clients`,
// in acceptance order, their backlogs counted in the relay's budget from then
// on; the first of them, or the list's end when none came. Relay thread
// only, holding clientListLock.
std::list<Client>::iterator takeInArrivals(RelayLoop& relay);

// Takes a client out of the list, which ends its connection (a TLS one says
// close_notify) and closes its socket. Relay thread only, holding
// clientListLock; its place among the limits is already free.
void removeClient(RelayLoop& relay, Client& client);

}  // namespace quorvel
