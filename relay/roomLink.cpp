#include "relay/roomLink.h"

#include "platform/watch.h"

#include <algorithm>

namespace quorvel {
namespace {

// What a drained inbox keeps; a flood's storage goes back.
constexpr std::size_t KeptInboxBytes = 64 * 1024;
constexpr std::size_t KeptInboxPieces = 16 * 1024;
// The first storage of the inbox, bytes and piece ends.
constexpr std::size_t FirstInboxBytes = 4096;
constexpr std::size_t FirstInboxPieces = 256;

// Grows the inbox's storage for one more piece, unless that would pass the
// bound. Pieces taken are cut off once they are half the storage, or when
// there is no room after them.
bool makeRoom(PieceQueue& inbox, std::size_t length) {
    bool roomAtEnd = inbox.bytes.size() + length <= inbox.bytes.capacity();
    if (inbox.start > 0 && (inbox.start >= inbox.bytes.size() / 2 || !roomAtEnd)) compactQueue(inbox);
    const std::size_t ends = grownCapacity(inbox.ends.capacity(), inbox.ends.size() + 1, FirstInboxPieces);
    const std::size_t endsStorage = ends * sizeof(std::uint32_t);
    if (endsStorage >= RemoteInboxLimit) return false;
    // The last growth takes what the bound leaves, not a whole doubling.
    const std::size_t needed = inbox.bytes.size() + length;
    const std::size_t bytes =
        std::min(grownCapacity(inbox.bytes.capacity(), needed, FirstInboxBytes), RemoteInboxLimit - endsStorage);
    if (bytes < needed) return false;
    inbox.bytes.reserve(bytes);
    inbox.ends.reserve(ends);
    return true;
}

}  // namespace

std::size_t inboxStorage(const RoomLink& room) {
    return queueStorage(room.inbound);
}

bool handOverRemotePiece(RoomLink& room, std::string_view piece) {
    {
        std::lock_guard<std::mutex> guard(room.lock);
        if (!makeRoom(room.inbound, piece.size())) return false;
        appendPiece(room.inbound, piece);
    }
    if (room.relayWatch != nullptr) wakeWatcher(*room.relayWatch);
    return true;
}

bool takeRemotePieces(RoomLink& room, PieceQueue& into, std::size_t most) {
    std::lock_guard<std::mutex> guard(room.lock);
    PieceQueue& inbox = room.inbound;
    const std::size_t taken = std::min(most, pieceCount(inbox));
    for (std::size_t i = 0; i < taken; ++i) appendPiece(into, pieceAt(inbox, i));
    consumePieces(inbox, taken);
    if (pieceCount(inbox) > 0) return true;
    clearQueue(inbox, KeptInboxBytes, KeptInboxPieces);
    return false;
}

bool remotePiecesWaiting(RoomLink& room) {
    std::lock_guard<std::mutex> guard(room.lock);
    return pieceCount(room.inbound) > 0;
}

void stirLink(RoomLink& room) {
    // One wake per wait: the pieces that come while the link's thread wakes
    // up need none of their own.
    if (!room.linkWaiting) return;
    room.linkWaiting = false;
    room.linkStirred.notify_one();
}

void queueForRoom(RoomLink& room, std::string_view piece) {
    std::lock_guard<std::mutex> guard(room.lock);
    if (waitingBytes(room.outbound) + piece.size() > OutboxLimit) {
        ++room.outboundDropped;
    } else {
        appendPiece(room.outbound, piece);
    }
    stirLink(room);
}

}  // namespace quorvel
