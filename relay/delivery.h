#pragma once
// How a pass's texts reach one reader: straight from the pass's log while
// its socket takes them, through its backlog once it does not.

#include "relay/client.h"
#include "relay/passLog.h"
#include "relay/roomLink.h"

#include <cstddef>
#include <string>

namespace quorvel {

// Offers the reader what waits in its backlog and the pass's texts due to it
// (none to a TLS client whose handshake is under way):
// those from firstPiece on that it did not send itself, in the order they
// were received. A reader whose backlog is empty and whose socket has room
// is sent them in one send from the log; what the socket does not take, and
// everything for a reader that is behind, goes into its backlog as the
// budget's rules allow (the rest of a text the socket has begun always).
// recentlyTaken: what its socket took from its backlog lately, before this
// pass. scratch is storage for a reader whose texts lie apart in the log.
void deliverPass(Client& reader, const PassLog& log, std::size_t firstPiece, std::size_t recentlyTaken,
                 std::string& scratch);

// The same for the room's link: what is due to it goes to its outbox.
void deliverToRoom(Client& member, RoomLink& room, const PassLog& log, std::size_t firstPiece);

}  // namespace quorvel
