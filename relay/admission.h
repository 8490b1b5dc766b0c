#pragma once
// The operator's limits on how many clients the server holds, in all and
// from one address, so that one host cannot take every place. Without limits
// nothing is counted.

#include "platform/endpoint.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace quorvel {

struct AdmissionLimits {
    int mostClients = 0;     // 0: no limit
    int mostPerAddress = 0;  // 0: no limit
};

enum Admission {
    Admitted = 0,
    TooManyClients = 1,
    TooManyFromAddress = 2,
};

struct AddressKeyHash {
    std::size_t operator()(const AddressKey& key) const;
};

// The clients counted in against the limits. The accept loop counts in and
// the relay thread counts out, so the counts have a lock of their own.
struct ClientCounts {
    AdmissionLimits limits;  // set before either thread starts
    std::mutex countsLock;
    int clientCount = 0;
    std::unordered_map<AddressKey, int, AddressKeyHash> perAddress;
};

// Counts a new client in, unless it would pass a limit. Accept loop.
Admission admitClient(ClientCounts& counts, const Endpoint& peer);

// Counts a client out when it is removed. Relay thread.
void releaseClient(ClientCounts& counts, const Endpoint& peer);

}  // namespace quorvel
