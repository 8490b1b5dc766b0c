#pragma once
// The link thread's side of the room link (relay/roomLink.h): it waits there
// for the local clients' pieces to publish, and here are the counts of what
// the room lost, which it writes as lines. Everything is guarded by the room
// link's lock, so that one wait sees both.

#include "relay/roomLink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

// A count's line comes at most this often: losses come in runs.
constexpr std::chrono::seconds CountSpacing{1};

// A count not yet reported, when its last line was written, and all of it
// since the start (for the metrics).
struct Tally {
    std::uint64_t pending = 0;
    std::chrono::steady_clock::time_point lastLine{};
    std::uint64_t total = 0;
};

// One link's outbox: its room link, set before any thread of the link
// starts, and the rest guarded by that room link's lock.
struct Outbox {
    RoomLink* room = nullptr;
    bool woken = false;
    bool stopAsked = false;
    Tally dropped;
    Tally missed;
    Tally restarted;
    Tally refused;
};

// Any thread: own pieces that never went out, other relays' that never came,
// origins taken as starting again, frames refused for want of a valid tag.
void countDropped(Outbox& outbox, std::uint64_t pieces);
void countMissed(Outbox& outbox, std::uint64_t pieces);
void countRestarted(Outbox& outbox, std::uint64_t origins);
void countRefused(Outbox& outbox, std::uint64_t frames);

// Any thread: the link thread's wait ends, for it to look at its connection.
void wakeLinkThread(Outbox& outbox);

// Any thread: the link thread's wait ends, and it is to end.
void askLinkToStop(Outbox& outbox);

struct LinkCounts {
    std::uint64_t dropped = 0;
    std::uint64_t missed = 0;
    std::uint64_t restarted = 0;
    std::uint64_t refused = 0;
};

// Any thread: every count since the start.
LinkCounts linkTotals(Outbox& outbox);

// Link thread: waits until pieces wait, a count's line is due, a wake, or
// until; then takes the pieces (in exchange for the storage of those taken
// before) and the counts whose lines are due. False, with nothing taken, once
// the link is asked to stop.
bool waitForOutbox(Outbox& outbox, PieceQueue& taken, LinkCounts& due,
                   std::chrono::steady_clock::time_point until);

}  // namespace quorvel
