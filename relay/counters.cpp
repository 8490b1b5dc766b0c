#include "relay/counters.h"

namespace quorvel {

void countPass(RelayCounters& counters, std::chrono::steady_clock::duration took) {
    add(counters.passes);
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    add(counters.passMicroseconds, static_cast<std::uint64_t>(microseconds));
    const double seconds = std::chrono::duration<double>(took).count();
    for (std::size_t i = 0; i < PassSecondsBuckets.size(); ++i) {
        if (seconds <= PassSecondsBuckets[i]) {
            add(counters.passesWithin[i]);
            return;
        }
    }
}

void tellPassWaiters(PassWaiters& waiters) {
    if (waiters.waiting.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> guard(waiters.lock);
    waiters.passMade.notify_all();
}

void countMember(RelayCounters& counters, ConnectionKind kind, std::int64_t by) {
    MemberKind member = MemberKind::Plain;
    switch (kind) {
    case ConnectionKind::Plain: member = MemberKind::Plain; break;
    case ConnectionKind::Tls: member = MemberKind::Tls; break;
    case ConnectionKind::WebSocket: member = MemberKind::WebSocket; break;
    case ConnectionKind::TlsWebSocket: member = MemberKind::TlsWebSocket; break;
    case ConnectionKind::RoomLink: return;
    }
    counters.members[static_cast<std::size_t>(member)].fetch_add(by, std::memory_order_relaxed);
}

}  // namespace quorvel
