#include "link/roomInbound.h"

#include "link/originSequences.h"
#include "link/outbox.h"
#include "link/roomFrame.h"
#include "relay/roomLink.h"

#include <mutex>

namespace quorvel {
namespace {

std::uint64_t ownOrigin = 0;
RelayLoop* roomRelay = nullptr;
// The NATS client delivers one subscription's messages on one thread at a
// time, but not always the same thread.
std::mutex seenLock;
OriginSequences seen;  // guarded by seenLock

}  // namespace

void setRoomRelay(RelayLoop& relay) {
    roomRelay = &relay;
}

void setOwnOrigin(std::uint64_t origin) {
    ownOrigin = origin;
}

void takeRoomMessage(std::string_view message) {
    FrameHeader header;
    std::string_view piece;
    if (!readFrame(message, header, piece) || header.origin == ownOrigin) return;
    std::lock_guard<std::mutex> guard(seenLock);
    Arrival arrival = takeArrival(seen, header, !piece.empty());
    std::uint64_t missed = arrival.missed;
    // Handed over under the lock, so that pieces reach the relay in the
    // order they were taken.
    if (arrival.passOn && !handOverRemotePiece(*roomRelay, piece)) ++missed;
    countMissed(missed);
}

}  // namespace quorvel
