#pragma once
// The bytes on their way to one client that its socket has not taken yet:
// batches of whole texts, oldest first, and the storage they hold counted
// against the relay's budget (relay/backlogRules.h says how much may be
// held, and when a reader gives some of it up).
//
// One thread at a time touches a backlog, the relay's or a send thread of
// its pass. A backlog counts nothing until the relay has taken its client
// in, so that the accept thread, which builds and moves clients, never
// touches the budget.

#include "relay/backlogRules.h"
#include "relay/pieceQueue.h"

#include <cstddef>
#include <string_view>

namespace quorvel {

struct Backlog {
    // Its pieces are the batches of whole texts queued in one pass, so
    // that texts can be dropped whole from the end.
    PieceQueue queue;
    BacklogBudget* budget = nullptr;  // set when the relay takes the client in

    Backlog() = default;
    Backlog(Backlog&& other) noexcept;
    Backlog& operator=(Backlog&& other) noexcept;
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    ~Backlog();

    std::size_t size() const { return waitingBytes(queue); }
    const char* data() const { return waitingData(queue); }
};

// Counts the backlog's storage against the budget from now on.
void attachBacklog(Backlog& backlog, BacklogBudget& budget);

// The storage the backlog holds, as the budget counts it.
std::size_t heldBy(const Backlog& backlog);

// Whether length more bytes fit the client's limit and the rules, for a
// reader that stands so; when they do, the storage they need is claimed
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
// the middle of one of its texts). How many batches it dropped.
std::size_t shedBacklog(Backlog& backlog, std::size_t most);

}  // namespace quorvel
