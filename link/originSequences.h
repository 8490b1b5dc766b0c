#pragma once
// What a receiver keeps of every other relay of the room: the last sequence
// number it passed on. A piece at or below it has come before or comes late,
// and is left out, so that nothing reaches a client twice or out of order; a
// jump past the next one is the number of pieces that never came.
//
// A mark moves the last sequence up to its own, counting what it skips; it
// is never passed on. A relay's first piece or mark sets where it stands and
// counts nothing missed: what it sent before this relay heard from it was
// never this relay's to get.
//
// That first place is only provisional: it may be an old frame published
// again (captured earlier, its tag and all), behind where its origin stands,
// and a relay that has just started, its table empty, would count the gap
// to that origin's next piece as missed. A gap right after a provisional
// place is not counted, and the frame that ends it becomes the place,
// provisional still; a frame that shows nothing lost since the place (a
// piece one past it, a mark at it) confirms it, and from then on gaps count.
//
// A number far from the last one is not believed as a gap: it is taken as
// the origin starting again, passes its piece on, counts nothing missed and
// is counted apart; its place is provisional, as a first one is. So a frame with a wild number (a fault, or one forged by
// anyone who may publish in the room) moves nothing but its own origin's
// place, and the origin's next real piece, far behind it, starts it again:
// no number can silence an origin.

#include "link/roomFrame.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace quorvel {

// Origins are drawn anew at every relay's start; past this many the table
// starts again, which costs at most one uncounted gap per relay.
constexpr std::size_t MostOrigins = 4096;

// Further ahead than this is a restart, not a gap: a relay numbers only the
// pieces its NATS client took, and an outage loses at most what the client
// had in flight, a few thousand; a million is more than any outage loses.
constexpr std::uint64_t MostSequenceJump = 1000000;
// Further behind than this is a restart, not a late piece: one origin's
// pieces come in order on one connection, and only the few in flight while
// a relay moves to another server of a NATS cluster can come late.
constexpr std::uint64_t MostLateness = 1000;

// Where an origin stands: the last sequence passed on, and whether a frame
// that followed it without a gap has confirmed it.
struct OriginPlace {
    std::uint64_t sequence = 0;
    bool confirmed = false;
};

struct OriginSequences {
    std::unordered_map<std::uint64_t, OriginPlace> places;
    // Keyed frames (--room-key) carry numbers only relays of the room can
    // make, so a number behind is a frame published again, never a restart.
    bool numbersTrusted = false;
};

struct Arrival {
    bool passOn = false;       // new: the relay passes it on
    std::uint64_t missed = 0;  // pieces of its origin that came before it never did
    bool restarted = false;    // its number was too far from the last one
};

// piece: whether the frame holds one, or is a mark.
Arrival takeArrival(OriginSequences& seen, const FrameHeader& header, bool piece);

}  // namespace quorvel
