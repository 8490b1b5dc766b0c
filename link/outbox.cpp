#include "link/outbox.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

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

void addTo(Outbox& outbox, Tally& tally, std::uint64_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> guard(outbox.room->lock);
    tally.pending += count;
    tally.total += count;
    stirLink(*outbox.room);
}

}  // namespace

void countDropped(Outbox& outbox, std::uint64_t pieces) {
    addTo(outbox, outbox.dropped, pieces);
}

void countMissed(Outbox& outbox, std::uint64_t pieces) {
    addTo(outbox, outbox.missed, pieces);
}

void countRestarted(Outbox& outbox, std::uint64_t origins) {
    addTo(outbox, outbox.restarted, origins);
}

void countRefused(Outbox& outbox, std::uint64_t frames) {
    addTo(outbox, outbox.refused, frames);
}

LinkCounts linkTotals(Outbox& outbox) {
    std::lock_guard<std::mutex> guard(outbox.room->lock);
    const std::uint64_t notQueued = outbox.room->outboundDropped;
    return LinkCounts{outbox.dropped.total + notQueued, outbox.missed.total, outbox.restarted.total,
                      outbox.refused.total};
}

void wakeLinkThread(Outbox& outbox) {
    std::lock_guard<std::mutex> guard(outbox.room->lock);
    outbox.woken = true;
    stirLink(*outbox.room);
}

void askLinkToStop(Outbox& outbox) {
    std::lock_guard<std::mutex> guard(outbox.room->lock);
    outbox.stopAsked = true;
    stirLink(*outbox.room);
}

bool waitForOutbox(Outbox& outbox, PieceQueue& taken, LinkCounts& due, Clock::time_point until) {
    // Its storage is kept: the next pieces are swapped into it.
    clearQueue(taken, OutboxLimit, SIZE_MAX);
    due = LinkCounts{};
    RoomLink& room = *outbox.room;
    std::unique_lock<std::mutex> guard(room.lock);
    for (;;) {
        if (outbox.stopAsked) return false;
        // What the room link's outbox could not take counts as dropped.
        const std::uint64_t notQueued = std::exchange(room.outboundDropped, 0);
        outbox.dropped.pending += notQueued;
        outbox.dropped.total += notQueued;
        Clock::time_point now = Clock::now();
        due.dropped = takeIfDue(outbox.dropped, now);
        due.missed = takeIfDue(outbox.missed, now);
        due.restarted = takeIfDue(outbox.restarted, now);
        due.refused = takeIfDue(outbox.refused, now);
        bool countDue = due.dropped > 0 || due.missed > 0 || due.restarted > 0 || due.refused > 0;
        bool somethingCame = pieceCount(room.outbound) > 0 || outbox.woken || countDue;
        if (somethingCame || now >= until) break;
        Clock::time_point wakeAt = std::min(
            {until, dueAt(outbox.dropped), dueAt(outbox.missed), dueAt(outbox.restarted), dueAt(outbox.refused)});
        room.linkWaiting = true;
        if (wakeAt == Clock::time_point::max()) room.linkStirred.wait(guard);
        else room.linkStirred.wait_until(guard, wakeAt);
    }
    room.linkWaiting = false;
    outbox.woken = false;
    std::swap(taken, room.outbound);
    return true;
}

}  // namespace quorvel
