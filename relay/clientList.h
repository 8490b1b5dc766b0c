#pragma once
// The clients, in the order they were accepted. The accept loop appends; the
// relay thread passes over them and removes. Every access holds clientListLock.

#include "relay/client.h"

#include <list>
#include <mutex>

namespace quorvel {

extern std::list<Client> clients;
extern std::mutex clientListLock;

// Moves a new client in at the end and wakes the relay thread for it.
void appendClient(Client client);

// Takes a client out of the list and closes its socket. Relay thread only,
// holding clientListLock.
void removeClient(Client& client);

}  // namespace quorvel
