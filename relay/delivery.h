#pragma once
// How a pass's texts reach one reader: straight from the pass's log while
// its connection takes them, through its backlog once it does not; to the
// room's link, text by text.

#include "relay/client.h"
#include "relay/passLog.h"

#include <cstddef>
#include <string>

namespace quorvel {

// Offers the reader what waits in its backlog and the pass's texts due to it
// (none to one that has not joined: a TLS client in its handshake): those
// from firstPiece on that it did not send itself, in the order they were
// received. A reader whose backlog is empty and whose connection has room
// is offered them at once from the log; what the connection does not take,
// and everything for a reader that is behind, goes into its backlog as the
// rules allow (the rest of a text the connection has begun always).
// recentlyTaken: what its connection took from its backlog lately, before
// this pass. scratch is storage for a reader whose texts lie apart in the log.
// What it came to: the texts due to the reader (offered or queued, or
// dropped for want of room), and of them those dropped.
struct Delivered {
    std::size_t texts = 0;
    std::size_t dropped = 0;
};

Delivered deliverPass(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t recentlyTaken,
                      std::string& scratch);

}  // namespace quorvel
