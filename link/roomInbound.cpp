#include "link/roomInbound.h"

#include "link/outbox.h"
#include "link/roomFrame.h"
#include "relay/roomLink.h"

namespace quorvel {

void takeRoomMessage(RoomInbound& inbound, Outbox& outbox, std::string_view message) {
    FrameHeader header;
    std::string_view piece;
    FrameReading reading = readFrame(message, inbound.key, header, piece);
    if (reading == FrameReading::Refused) countRefused(outbox, 1);
    if (reading != FrameReading::Taken || header.origin == inbound.ownOrigin) return;
    std::lock_guard<std::mutex> guard(inbound.lock);
    Arrival arrival = takeArrival(inbound.seen, header, !piece.empty());
    std::uint64_t missed = arrival.missed;
    // Handed over under the lock, so that pieces reach the relay in the
    // order they were taken.
    if (arrival.passOn && !handOverRemotePiece(*inbound.room, piece)) ++missed;
    countMissed(outbox, missed);
    countRestarted(outbox, arrival.restarted ? 1 : 0);
}

}  // namespace quorvel
