#pragma once
// What comes from the room: every message of the room's subject, from a NATS
// client thread. A piece of another relay goes to the relay thread, which
// shows it and passes it on in its next pass; anything else is left out.

#include <cstdint>
#include <string_view>

namespace quorvel {

struct RelayLoop;

// The relay loop the other relays' pieces go to. Set before the first
// message can come.
void setRoomRelay(RelayLoop& relay);

// This relay's own origin, whose pieces never come back to it. Set before
// the first message can come.
void setOwnOrigin(std::uint64_t origin);

void takeRoomMessage(std::string_view message);

}  // namespace quorvel
