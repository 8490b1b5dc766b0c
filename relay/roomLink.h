#pragma once
// Where a link to other relays of the room meets the room. The link is a
// member of the room as a client is (relayLoop.h's joinRoomLink): what the
// other relays' clients sent is its texts, which the relay takes from its
// inbox, a bounded share each pass, shows and passes on as any client's;
// what the local clients send is delivered to it as to any member, into its
// outbox, which the link's own thread publishes. Neither side waits for the
// other but for this record's lock, which no one holds longer than a copy.

#include "relay/pieceQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace quorvel {

struct Watch;

// The most storage the inbox holds, its list of where pieces end included;
// past it pieces are refused, so that a relay that falls behind the room does
// not grow without end.
constexpr std::size_t RemoteInboxLimit = std::size_t{4} << 20;

// The most pieces from other relays one pass takes, as it takes one piece
// from each local client: a flood from the room waits its turn, and the
// relay's own clients are read every pass whatever the room brings.
constexpr std::size_t RemotePiecesPerPass = 64;

// The most of the local clients' pieces that wait for the link's thread;
// past it pieces are dropped and counted. The link's thread takes them
// within a publish each, unless the NATS client holds it up (a stalled
// socket, for at most its write deadline).
constexpr std::size_t OutboxLimit = std::size_t{1} << 20;

struct RoomLink {
    std::mutex lock;
    // The link's thread waits here for pieces to publish, and for what else
    // its side signals under the same lock.
    std::condition_variable linkStirred;
    bool linkWaiting = false;  // guarded by lock

    // Guarded by lock. The inbox, bounded by RemoteInboxLimit; the outbox,
    // and what it could not take.
    PieceQueue inbound;
    PieceQueue outbound;
    std::uint64_t outboundDropped = 0;

    Watch* relayWatch = nullptr;  // woken when pieces come in; set by the relay loop
};

// Any thread (the link's NATS client): hands a piece from another relay to
// the room and wakes the relay. False when the inbox is full.
bool handOverRemotePiece(RoomLink& room, std::string_view piece);

// Relay thread: moves at most most of the waiting pieces, in the order they
// came, to the end of into; true when more are still waiting.
bool takeRemotePieces(RoomLink& room, PieceQueue& into, std::size_t most);

// Whether pieces from other relays wait.
bool remotePiecesWaiting(RoomLink& room);

// The storage the inbox holds, as its bound counts it. Holding lock.
std::size_t inboxStorage(const RoomLink& room);

// Relay thread or a send thread of its pass: a local client's piece for the
// link to publish; past the outbox's bound it is dropped and counted.
void queueForRoom(RoomLink& room, std::string_view piece);

// Called holding lock: wakes the link's thread if it waits.
void stirLink(RoomLink& room);

}  // namespace quorvel
