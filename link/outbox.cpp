#include "link/outbox.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// A count not yet reported, and when its last line was written.
struct Tally {
    std::uint64_t pending = 0;
    Clock::time_point lastLine{};
};

// One link per process: the NATS client's handlers, which count what the
// room lost, reach it from threads of their own. Guarded by the room link's
// lock; made once and never destroyed, as those threads may outlive main.
struct Outbox {
    RoomLink* room = nullptr;
    bool woken = false;
    Tally dropped;
    Tally missed;
    Tally restarted;
    Tally refused;
};

Outbox& outbox() {
    static Outbox& state = *new Outbox;
    return state;
}

Clock::time_point dueAt(const Tally& tally) {
    return tally.pending == 0 ? Clock::time_point::max() : tally.lastLine + CountSpacing;
}

std::uint64_t takeIfDue(Tally& tally, Clock::time_point now) {
    if (tally.pending == 0 || now < dueAt(tally)) return 0;
    std::uint64_t count = tally.pending;
    tally.pending = 0;
    tally.lastLine = now;
    return count;
}

void addTo(Tally Outbox::*tally, std::uint64_t count) {
    if (count == 0) return;
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.room->lock);
    (state.*tally).pending += count;
    stirLink(*state.room);
}

}  // namespace

void useRoomLink(RoomLink& room) {
    outbox().room = &room;
}

void countDropped(std::uint64_t pieces) {
    addTo(&Outbox::dropped, pieces);
}

void countMissed(std::uint64_t pieces) {
    addTo(&Outbox::missed, pieces);
}

void countRestarted(std::uint64_t origins) {
    addTo(&Outbox::restarted, origins);
}

void countRefused(std::uint64_t frames) {
    addTo(&Outbox::refused, frames);
}

void wakeLinkThread() {
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.room->lock);
    state.woken = true;
    stirLink(*state.room);
}

void waitForOutbox(RemotePieces& taken, LinkCounts& due, Clock::time_point until) {
    taken.bytes.clear();
    taken.ends.clear();
    Outbox& state = outbox();
    RoomLink& room = *state.room;
    std::unique_lock<std::mutex> guard(room.lock);
    for (;;) {
        // What the room link's outbox could not take counts as dropped.
        state.dropped.pending += std::exchange(room.outboundDropped, 0);
        Clock::time_point now = Clock::now();
        due.dropped = takeIfDue(state.dropped, now);
        due.missed = takeIfDue(state.missed, now);
        due.restarted = takeIfDue(state.restarted, now);
        due.refused = takeIfDue(state.refused, now);
        bool countDue = due.dropped > 0 || due.missed > 0 || due.restarted > 0 || due.refused > 0;
        bool somethingCame = !room.outbound.ends.empty() || state.woken || countDue;
        if (somethingCame || now >= until) break;
        Clock::time_point wakeAt = std::min(
            {until, dueAt(state.dropped), dueAt(state.missed), dueAt(state.restarted), dueAt(state.refused)});
        room.linkWaiting = true;
        if (wakeAt == Clock::time_point::max()) room.linkStirred.wait(guard);
        else room.linkStirred.wait_until(guard, wakeAt);
    }
    room.linkWaiting = false;
    state.woken = false;
    std::swap(taken, room.outbound);
}

}  // namespace quorvel
