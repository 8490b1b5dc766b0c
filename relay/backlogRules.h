#pragma once
// Who may hold how much: the rules for what the backlogs of a relay's
// readers may hold, one reader's and all of them together, and when a
// reader behind gives up what it holds. The pass asks them two questions
// per reader: may it hold this much more (mayHold), and what must it give
// up (mustShedTo). What a backlog is, and how its storage is counted, is
// relay/backlog.h's.
//
// A pass's texts are held once for everyone (relay/passLog.h); a reader
// whose socket takes them at once needs no backlog, so what these rules
// bound belongs to readers that are behind. What is held is the storage a
// backlog took from the allocator, not only the bytes waiting in it, so
// that the bounds bound the server's memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// The most that may wait for one client that does not read. A text that would
// go past it is dropped for that client, whole, so that one stuck reader
// costs neither memory without end nor the others their texts.
constexpr std::size_t SendBacklogLimit = std::size_t{1} << 20;

// The most that all backlogs together may hold: small enough for the 32-bit
// build's address space, large enough for a 1 MiB backlog for each of dozens
// of slow readers.
constexpr std::size_t TotalBacklogLimit = std::size_t{64} << 20;

// The part of the total that only readers that keep up may take: those
// falling behind for the first time, and those behind whose sockets take
// bytes, so that they find room however much readers taking nothing hold.
constexpr std::size_t KeepingUpReserve = std::size_t{16} << 20;

// The rest, which readers that are behind share.
constexpr std::size_t SharedBacklogPart = TotalBacklogLimit - KeepingUpReserve;

// Once the backlogs hold more than this, a reader that is behind may grow
// only up to its share of the shared part (the shared part over the number
// of readers behind), and beyond it by what its socket has taken from its
// backlog lately: a reader that reads may keep that much queued.
constexpr std::size_t ShortOfMemoryAbove = SharedBacklogPart / 2;

// What "lately" is, and how long a reader behind whose socket takes nothing
// holds what it has above its share once memory is short: then it is
// dropped, so that readers that read get their room.
constexpr std::chrono::milliseconds ShedAfter{100};

// The storage the backlogs of one relay hold together, and how many of them
// hold bytes (their readers are behind). Claimed and given back atomically,
// so that the bounds hold exactly whatever threads share a pass.
struct BacklogBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> behind{0};
};

// Where a reader stands when texts are queued for it.
struct ReaderStanding {
    bool fallingBehind = false;     // it kept up until now: its backlog was empty
    std::size_t recentlyTaken = 0;  // bytes its socket took from its backlog lately
};

// A reader's share of the shared part, behind readers being behind.
inline std::size_t fairShare(std::size_t behind) {
    return SharedBacklogPart / (behind > 1 ? behind : 1);
}

// Whether a backlog that holds owned storage (and already holds bytes, or
// not) may take extra more, the budget holding held, for a reader that
// stands so. Inline: the pass asks it of every reader behind for every
// text that would grow its backlog.
inline bool mayHold(const BacklogBudget& budget, std::size_t owned, bool alreadyBehind, std::size_t held,
                    std::size_t extra, const ReaderStanding& standing) {
    if (held + extra > TotalBacklogLimit) return false;
    if (standing.fallingBehind) return true;
    // The reserve is for readers that read.
    bool reading = standing.recentlyTaken > 0;
    if (!reading && held + extra > SharedBacklogPart) return false;
    if (held + extra <= ShortOfMemoryAbove) return true;
    // One more reader behind, if this one is not yet: its share counts it.
    std::size_t behind = budget.behind.load() + (alreadyBehind ? 0 : 1);
    return owned + extra <= fairShare(behind) + standing.recentlyTaken;
}

// A reader's share of the shared part while memory is short.
std::size_t fairShare(const BacklogBudget& budget);

// What a reader's socket took from its backlog lately: in windows of
// ShedAfter each, the one under way and the one before it, moved on as time
// goes; and at its last delivery, however long ago a slow pass made that.
struct TakenLately {
    std::chrono::steady_clock::time_point windowStart{};
    std::uint64_t takenAtWindowStart = 0;
    std::uint64_t takenInLastWindow = 0;
    std::uint64_t takenAtLastDelivery = 0;
};

// What the socket took lately, given all it has taken from its backlog.
std::size_t recentlyTaken(TakenLately& lately, std::uint64_t takenFromBacklog,
                          std::chrono::steady_clock::time_point now);

// Whether the readers' backlogs should be looked at for shedding now: memory
// is short and the last look was ShedAfter ago.
bool sheddingDue(const BacklogBudget& budget, std::chrono::steady_clock::time_point lastShed,
                 std::chrono::steady_clock::time_point now);

// What a reader behind (its backlog holding owned storage, its socket having
// taken nothing since lastTook) may keep once memory is short; 0 when it
// keeps all it has.
std::size_t mustShedTo(const BacklogBudget& budget, std::size_t owned, bool behind,
                       std::chrono::steady_clock::time_point lastTook, std::chrono::steady_clock::time_point now);

}  // namespace quorvel
