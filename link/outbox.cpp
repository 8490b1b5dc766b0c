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
    if (pieces == 0) return;
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.lock);
    state.dropped.pending += pieces;
    stir(state);
}

void countMissed(std::uint64_t pieces) {
    if (pieces == 0) return;
    Outbox& state = outbox();
    std::lock_guard<std::mutex> guard(state.lock);
    state.missed.pending += pieces;
    stir(state);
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
        bool somethingCame = !state.pieces.ends.empty() || state.woken || due.dropped > 0 || due.missed > 0;
        if (somethingCame || now >= until) break;
        Clock::time_point wakeAt = std::min({until, dueAt(state.dropped), dueAt(state.missed)});
        state.linkWaiting = true;
        if (wakeAt == Clock::time_point::max()) state.stirred.wait(guard);
        else state.stirred.wait_until(guard, wakeAt);
    }
    state.linkWaiting = false;
    state.woken = false;
    std::swap(taken, state.pieces);
}

}  // namespace quorvel
