#pragma once
// What comes from the room: every message of the room's subject, from a NATS
// client thread. A piece of another relay goes to the relay thread, which
// shows it and passes it on in its next pass; anything else is left out, or
// in a room with a key refused and counted.

#include "link/originSequences.h"
#include "link/roomKey.h"

#include <cstdint>
#include <mutex>
#include <string_view>

namespace quorvel {

struct Outbox;
struct RoomLink;

struct RoomInbound {
    // The room link the other relays' pieces go to, this relay's own
    // origin, whose pieces never come back to it, and the room's key; all
    // set before the first message can come.
    RoomLink* room = nullptr;
    std::uint64_t ownOrigin = 0;
    RoomKey key;
    // The NATS client delivers one subscription's messages on one thread at
    // a time, but not always the same thread.
    std::mutex lock;
    OriginSequences seen;  // guarded by lock
};

// What it missed or refused is counted in outbox.
void takeRoomMessage(RoomInbound& inbound, Outbox& outbox, std::string_view message);

}  // namespace quorvel
