#pragma once
// What a relay has done, for the operator's metrics (--metrics): counts that
// only grow, and how many members of each kind the room holds now. Each is
// written by the thread that sees it happen (the relay thread, an accept
// loop, a send thread) and read by the metrics' thread at any time: atomics
// with no order between them, so that counting costs a pass nothing it
// would notice.

#include "relay/connection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>

namespace quorvel {

using Counter = std::atomic<std::uint64_t>;

// How a client came to leave.
enum class Departure {
    Orderly,            // it closed the connection (or said close_notify, or a WebSocket close)
    Reset,              // its connection was reset, or broke its TLS or WebSocket
    Vanished,           // it vanished: its receives kept failing (keepalive), or a browser stopped answering
    HandshakeDeadline,  // its handshake took too long
    Count
};

// Why a connection never became a member.
enum class Refusal {
    TooManyClients,
    TooManyFromAddress,
    NotAllowed,
    TooManyHandshakes,
    HandshakeFailed,  // TLS or WebSocket
    Count
};

// The kinds of member the metrics tell apart.
enum class MemberKind { Plain, Tls, WebSocket, TlsWebSocket, Count };

// The upper bounds, in seconds, of the buckets passes are counted in by how
// long they took.
constexpr std::array<double, 10> PassSecondsBuckets = {0.0001, 0.0005, 0.001, 0.002, 0.005,
                                                       0.01,   0.05,   0.1,   0.5,   1.0};

struct RelayCounters {
    Counter accepted{0};
    std::array<Counter, static_cast<std::size_t>(Departure::Count)> departures{};
    std::array<Counter, static_cast<std::size_t>(Refusal::Count)> refusals{};
    std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(MemberKind::Count)> members{};
    Counter textsReceived{0};
    Counter bytesReceived{0};
    Counter deliveries{0};  // a text offered or queued to one reader
    Counter bytesSent{0};   // what readers' connections took
    Counter textsShed{0};   // texts dropped for a reader behind
    Counter passes{0};
    std::array<Counter, PassSecondsBuckets.size()> passesWithin{};  // not cumulative: each pass in its first bucket
    Counter passMicroseconds{0};
    std::atomic<std::int64_t> startedAt{0};  // seconds since the epoch
};

// Who waits for the relay's next pass (the metrics' health check): the
// relay thread tells them when one has been made, and looks whether anyone
// waits once a pass, which costs it a load.
struct PassWaiters {
    std::mutex lock;
    std::condition_variable passMade;
    std::atomic<int> waiting{0};
};

// The relay thread, after a pass.
void tellPassWaiters(PassWaiters& waiters);

inline void add(Counter& count, std::uint64_t by = 1) {
    count.fetch_add(by, std::memory_order_relaxed);
}

inline Counter& departures(RelayCounters& counters, Departure departure) {
    return counters.departures[static_cast<std::size_t>(departure)];
}

inline Counter& refusals(RelayCounters& counters, Refusal refusal) {
    return counters.refusals[static_cast<std::size_t>(refusal)];
}

inline std::int64_t membersNow(const RelayCounters& counters, MemberKind kind) {
    return counters.members[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

// One pass of so long.
void countPass(RelayCounters& counters, std::chrono::steady_clock::duration took);

// A member of the kind joined the room (by 1) or left it (by -1); the room
// link is no member to count.
void countMember(RelayCounters& counters, ConnectionKind kind, std::int64_t by);

}  // namespace quorvel
