/*
 * Passes pieces between the relay thread and a link's thread through an inbox and an outbox under
 * one lock. handOverRemotePiece appends to the inbox and wakes the relay's watch, and
 * takeRemotePieces later copies pieces, oldest first, into a pass's log. The inbox is one run of
 * bytes plus a list of end offsets, with readAt and nextPiece marking how far each has been taken.
 * In the other direction, queueForRoom fills the outbox and stirs the thread that waits on it.
 */
#include "relay/roomLink.h"

#include "platform/watch.h"
#include "relay/passLog.h"

#include <algorithm>

namespace quorvel {
namespace {

// What a drained inbox keeps; a flood's storage goes back.
constexpr std::size_t KeptInboxBytes = 64 * 1024;

// The taken pieces go: what waits moves to the front.
void compact(RoomLink& room) {
    if (room.readAt == 0 && room.nextPiece == 0) return;
    const auto shift = static_cast<std::uint32_t>(room.readAt);
    room.inbound.erase(room.inbound.begin(), room.inbound.begin() + static_cast<std::ptrdiff_t>(room.readAt));
    room.inboundEnds.erase(room.inboundEnds.begin(),
                           room.inboundEnds.begin() + static_cast<std::ptrdiff_t>(room.nextPiece));
    // Ends are offsets into inbound, so they drop by the bytes erased: with readAt 10, waiting
    // ends 25 and 40 become 15 and 30.
    for (std::uint32_t& end : room.inboundEnds) end -= shift;
    room.readAt = 0;
    room.nextPiece = 0;
}

// Doubles until needed fits: capacity 0, needed 5000 and least 4096 give 8192. least must not be
// zero, or doubling an empty capacity would never end.
std::size_t grown(std::size_t capacity, std::size_t needed, std::size_t least) {
    if (needed <= capacity) return capacity;
    capacity = std::max(capacity, least);
    while (capacity < needed) capacity *= 2;
    return capacity;
}

// Grows the inbox's storage for one more piece, unless that would pass the bound.
bool makeRoom(RoomLink& room, std::size_t length) {
    // Compacting waits until about half the bytes are taken or an append would reallocate, so
    // small takes do not each move the whole queue.
    if (room.readAt > 0 &&
        (room.readAt >= room.inbound.size() / 2 || room.inbound.size() + length > room.inbound.capacity())) {
        compact(room);
    }
    const std::size_t needed = room.inbound.size() + length;
    std::size_t ends = grown(room.inboundEnds.capacity(), room.inboundEnds.size() + 1, 256);
    std::size_t endsStorage = ends * sizeof(std::uint32_t);
    // The ends count against the same bound; leaving here also keeps the subtraction below from
    // wrapping.
    if (endsStorage >= RemoteInboxLimit) return false;
    // The last growth takes what the bound leaves, not a whole doubling.
    std::size_t bytes = std::min(grown(room.inbound.capacity(), needed, 4096), RemoteInboxLimit - endsStorage);
    if (bytes < needed) return false;
    room.inbound.reserve(bytes);
    room.inboundEnds.reserve(ends);
    return true;
}

void releaseWhenDrained(RoomLink& room) {
    if (room.nextPiece < room.inboundEnds.size()) return;
    room.readAt = 0;
    room.nextPiece = 0;
    if (room.inbound.capacity() > KeptInboxBytes) {
        std::vector<char>().swap(room.inbound);
        std::vector<std::uint32_t>().swap(room.inboundEnds);
        return;
    }
    room.inbound.clear();
    room.inboundEnds.clear();
}

}  // namespace

std::size_t inboxStorage(const RoomLink& room) {
    return room.inbound.capacity() + room.inboundEnds.capacity() * sizeof(std::uint32_t);
}

bool handOverRemotePiece(RoomLink& room, std::string_view piece) {
    {
        std::lock_guard<std::mutex> guard(room.lock);
        if (!makeRoom(room, piece.size())) return false;
        room.inbound.insert(room.inbound.end(), piece.begin(), piece.end());
        room.inboundEnds.push_back(static_cast<std::uint32_t>(room.inbound.size()));
    }
    // Woken after the lock is released, so the relay thread does not run straight into it.
    if (room.relayWatch != nullptr) wakeWatcher(*room.relayWatch);
    return true;
}

bool takeRemotePieces(RoomLink& room, PassLog& log, const Client* member, std::size_t most) {
    std::lock_guard<std::mutex> guard(room.lock);
    for (std::size_t taken = 0; taken < most && room.nextPiece < room.inboundEnds.size(); ++taken) {
        std::size_t end = room.inboundEnds[room.nextPiece++];
        addPiece(log, member, std::string_view(room.inbound.data() + room.readAt, end - room.readAt));
        room.readAt = end;
    }
    releaseWhenDrained(room);
    // A drained inbox compares 0 with 0 here and gives false.
    return room.nextPiece < room.inboundEnds.size();
}

bool remotePiecesWaiting(RoomLink& room) {
    std::lock_guard<std::mutex> guard(room.lock);
    return room.nextPiece < room.inboundEnds.size();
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
    // A piece is queued whole or dropped and counted, so the outbox holds no partial text.
    if (room.outbound.bytes.size() + piece.size() > OutboxLimit) {
        ++room.outboundDropped;
    } else {
        room.outbound.bytes.append(piece);
        room.outbound.ends.push_back(room.outbound.bytes.size());
    }
    stirLink(room);
}

}  // namespace quorvel
