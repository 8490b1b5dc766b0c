#pragma once
// The bytes on their way to one client that its socket has not taken yet,
// and the rules for what the backlogs of all clients may hold. A pass's texts
// are held once for everyone (relay/passLog.h); a reader whose socket takes
// them at once needs no backlog at all, so what is held here belongs to
// readers that are behind.
//
// What is held is the storage a backlog has taken from the allocator, not
// only the bytes waiting in it, so that the bounds below bound the server's
// memory. One thread at a time touches a backlog, the relay's or a send
// thread of its pass; the budget they share is claimed and given back
// atomically, so that the bound holds exactly whatever threads share a pass.
// A backlog counts nothing until the relay has taken its client in, so that
// the accept thread, which builds and moves clients, never touches it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Where a reader stands when texts are queued for it.
struct ReaderStanding {
    bool fallingBehind = false;   // it kept up until now: its backlog was empty
    std::size_t recentlyTaken = 0;  // bytes its socket took from its backlog lately
};

// The storage the backlogs of one relay hold together, and how many of them
// hold bytes (their readers are behind).
struct BacklogBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> behind{0};
};

struct Backlog {
    std::string bytes;       // from start on: not yet taken by the socket
    std::size_t start = 0;
    // Where the batches of whole texts end, as offsets in bytes, from
    // firstBatch on: so that texts can be dropped whole from the end.
    std::vector<std::uint32_t> batchEnds;
    std::size_t firstBatch = 0;
    BacklogBudget* budget = nullptr;  // set when the relay takes the client in

    Backlog() = default;
    Backlog(Backlog&& other) noexcept;
    Backlog& operator=(Backlog&& other) noexcept;
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    ~Backlog();

    std::size_t size() const { return bytes.size() - start; }
    const char* data() const { return bytes.data() + start; }
};

// Counts the backlog's storage against the budget from now on.
void attachBacklog(Backlog& backlog, BacklogBudget& budget);

// The storage the backlog holds, as the budget counts it.
std::size_t heldBy(const Backlog& backlog);

// A reader's share of the shared part while memory is short.
std::size_t fairShare(const BacklogBudget& budget);

// Whether length more bytes fit the client's limit and its budget's rules,
// for a reader that stands so; when they do, the storage they need is claimed
// from the budget and taken, so that appending them takes nothing more. The
// backlog must be attached.
bool makeRoom(Backlog& backlog, std::size_t length, const ReaderStanding& standing);

// Queues a text that makeRoom has made room for, or one that must go out
// whatever the rules (the rest of a text the socket has begun), for which
// the storage is taken as it is needed.
void appendToBacklog(Backlog& backlog, std::string_view text);

// The texts appended since the last batch's end are a batch of whole texts.
void endBatch(Backlog& backlog);

// Forgets the bytes the socket has taken; a drained backlog keeps a little
// storage for the next texts.
void consumeBacklog(Backlog& backlog, std::size_t taken);

// Drops everything waiting.
void emptyBacklog(Backlog& backlog);

// Drops the newest batches, whole, until the backlog holds at most most
// bytes of storage, keeping at least the oldest batch (the socket may be in
// the middle of one of its texts). True when it dropped anything.
bool shedBacklog(Backlog& backlog, std::size_t most);

}  // namespace quorvel
