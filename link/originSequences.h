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

#include "link/roomFrame.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace quorvel {

// Origins are drawn anew at every relay's start; past this many the table
// starts again, which costs at most one uncounted gap per relay.
constexpr std::size_t MostOrigins = 4096;

struct OriginSequences {
    std::unordered_map<std::uint64_t, std::uint64_t> lastPassed;
};

struct Arrival {
    bool passOn = false;       // new: the relay passes it on
    std::uint64_t missed = 0;  // pieces of its origin that came before it never did
};

// piece: whether the frame holds one, or is a mark.
Arrival takeArrival(OriginSequences& seen, const FrameHeader& header, bool piece);

}  // namespace quorvel
