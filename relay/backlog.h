#pragma once
// The bytes on their way to one client, and the limits on what the backlogs
// of all clients may hold. Only the relay thread touches a backlog that
// counts against a budget, holding clientListLock; a backlog counts nothing
// until the relay has taken its client in, so that the accept thread, which
// builds and moves clients, never touches the total.
//
// What is held is the storage a backlog has taken from the allocator, not
// only the bytes waiting in it, so that the bounds below bound the server's
// memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The most that may wait for one client that does not read. A text that would
// go past it is dropped for that client, whole, so that one stuck reader
// costs neither memory without end nor the others their texts.
constexpr std::size_t SendBacklogLimit = std::size_t{1} << 20;

// The most that all backlogs together may hold: small enough for the 32-bit
// build's address space, large enough for a 1 MiB backlog for each of dozens
// of slow readers.
constexpr std::size_t TotalBacklogLimit = std::size_t{64} << 20;

// The part of the total that only readers which keep up may take. Stuck
// readers, whose sockets have taken nothing for a while, share the rest, and
// the one holding the most is refused first; so readers that keep up get
// their texts however much stuck readers hold.
constexpr std::size_t KeepingUpReserve = std::size_t{16} << 20;

// The storage the backlogs of one relay hold together.
struct BacklogBudget {
    std::size_t held = 0;
};

struct Backlog {
    std::string bytes;       // from start on: not yet taken by the socket
    std::size_t start = 0;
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

// Counts the backlog's storage against the budget from now on. The
// backlog holds nothing yet.
void attachBacklog(Backlog& backlog, BacklogBudget& budget);

// Whether the text's length fits the client's limit and the total one of
// its budget; for a stuck reader, the part stuck readers share. The backlog
// must be attached.
bool backlogTakes(const Backlog& backlog, std::size_t length, bool stuck);

// Queues a text that backlogTakes has let in.
void appendToBacklog(Backlog& backlog, std::string_view text);

// Forgets the bytes the socket has taken; a drained backlog keeps a little
// storage for the next texts, or none when memory is short.
void consumeBacklog(Backlog& backlog, std::size_t taken);

// Drops everything waiting.
void emptyBacklog(Backlog& backlog);

}  // namespace quorvel
