#pragma once
// The operator's limits on how many clients the server holds, in all and
// from one address, so that one host cannot take every slot. Without limits
// nothing is counted.

#include "platform/sockets.h"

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

// Set once, before the accept loop starts.
void setAdmissionLimits(AdmissionLimits limits);

// Counts a new client in, unless it would pass a limit. Accept loop.
Admission admitClient(const sockaddr_in& peer);

// Counts a client out when it is removed. Relay thread.
void releaseClient(const sockaddr_in& peer);

}  // namespace quorvel
