#pragma once
// Between the relay thread and the link's own thread: the relay's pieces on
// their way to the room, and the counts of what the room lost, which the link
// thread writes as lines. The relay thread never waits here for anything but
// this lock, which no one holds for longer than a copy.

#include "relay/roomLink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

// The most of the relay's pieces that wait for the link thread; past it
// pieces are dropped and counted. The link thread takes them within a
// publish each, unless the NATS client holds it up (a stalled socket, for at
// most its write deadline).
constexpr std::size_t OutboxLimit = std::size_t{1} << 20;

// A count's line comes at most this often: losses come in runs.
constexpr std::chrono::seconds CountSpacing{1};

// Relay thread. False when the outbox was full: the piece is dropped and
// counted.
bool putInOutbox(std::string_view piece);

// Any thread: own pieces that never went out, other relays' that never came,
// origins taken as starting again, frames refused for want of a valid tag.
void countDropped(std::uint64_t pieces);
void countMissed(std::uint64_t pieces);
void countRestarted(std::uint64_t origins);
void countRefused(std::uint64_t frames);

// Any thread: the link thread's wait ends, for it to look at its connection.
void wakeLinkThread();

struct LinkCounts {
    std::uint64_t dropped = 0;
    std::uint64_t missed = 0;
    std::uint64_t restarted = 0;
    std::uint64_t refused = 0;
};

// Link thread: waits until pieces wait, a count's line is due, a wake, or
// until; then takes the pieces (in exchange for the storage of those taken
// before) and the counts whose lines are due.
void waitForOutbox(RemotePieces& taken, LinkCounts& due, std::chrono::steady_clock::time_point until);

}  // namespace quorvel
