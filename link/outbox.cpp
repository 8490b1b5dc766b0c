#include "link/outbox.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// A count not yet reported, and when its last line was written.
struct Tally {
    std::uint64_t pending = 0;
    Clock::time_point lastLine{};
};

struct Outbox {
    std::mutex lock;
    std::condition_variable stirred;
    RemotePieces pieces;
    bool woken = false;
    bool linkWaiting = false;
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

// Called holding the lock. One wake per wait: the pieces that come while
// the link thread wakes up need none of their own.
void stir(Outbox& state) {
    if (!state.linkWaiting) return;
    state.linkWaiting = false;
    state.stirred.notify_one();
}

void addTo(Tally Outbox::*tally, std::uint64_t count) {
    if (count == 0) return;
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.lock);
    (state.*tally).pending += count;
    stir(state);
}

}  // namespace

bool putInOutbox(std::string_view piece) {
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.pieces.bytes.size() + piece.size() > OutboxLimit) {
        ++state.dropped.pending;
        stir(state);
        return false;
    }
    state.pieces.bytes.append(piece);
    state.pieces.ends.push_back(state.pieces.bytes.size());
    stir(state);
    return true;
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
    std::lock_guard<std::mutex> guard(state.lock);
    state.woken = true;
    stir(state);
}

void waitForOutbox(RemotePieces& taken, LinkCounts& due, Clock::time_point until) {
    taken.bytes.clear();
    taken.ends.clear();
    Outbox& state = outbox();
    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        Clock::time_point now = Clock::now();
        due.dropped = takeIfDue(state.dropped, now);
        due.missed = takeIfDue(state.missed, now);
        due.restarted = takeIfDue(state.restarted, now);
        due.refused = takeIfDue(state.refused, now);
        bool countDue = due.dropped > 0 || due.missed > 0 || due.restarted > 0 || due.refused > 0;
        bool somethingCame = !state.pieces.ends.empty() || state.woken || countDue;
        if (somethingCame || now >= until) break;
        Clock::time_point wakeAt = std::min(
            {until, dueAt(state.dropped), dueAt(state.missed), dueAt(state.restarted), dueAt(state.refused)});
        state.linkWaiting = true;
        if (wakeAt == Clock::time_point::max()) state.stirred.wait(guard);
        else state.stirred.wait_until(guard, wakeAt);
    }
    state.linkWaiting = false;
    state.woken = false;
    std::swap(taken, state.pieces);
}

}  // namespace quorvel
