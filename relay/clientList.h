#pragma once
// The clients, in the order they were accepted. The accept loop hands new
// clients over; the relay thread takes them in, passes over them and removes
// them. Every access to `clients` holds clientListLock.

#include "relay/client.h"

#include <list>
#include <mutex>

namespace quorvel {

extern std::list<Client> clients;
extern std::mutex clientListLock;
// What the backlogs of the clients in `clients` hold. Guarded by clientListLock.
extern BacklogBudget backlogBudget;

// Hands a new client to the relay thread and wakes it, without waiting for a
// pass: it joins `clients` at the start of the next pass.
void appendClient(Client client);

// Moves the clients handed over since the last call to the end of `clients`,
// in acceptance order, their backlogs counted in backlogBudget from then on.
// Relay thread only, holding clientListLock.
void takeInArrivals();

// Takes a client out of the list and closes its socket. Relay thread only,
// holding clientListLock.
void removeClient(Client& client);

}  // namespace quorvel
