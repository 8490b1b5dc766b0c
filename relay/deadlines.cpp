#include "relay/deadlines.h"

#include <algorithm>

namespace quorvel {
namespace {

// The longest wait without an event, so that a clock that jumps does not
// keep a deadline waiting for long.
constexpr long long LongestWaitMilliseconds = 60000;

}  // namespace

DeadlineEntry addDeadline(Deadlines& deadlines, SteadyTime at, DeadlineKind kind, void* subject) {
    return deadlines.entries.emplace(at, DeadlineFor{kind, subject});
}

void removeDeadline(Deadlines& deadlines, DeadlineEntry entry) {
    deadlines.entries.erase(entry);
}

bool takeDueDeadline(Deadlines& deadlines, SteadyTime now, DeadlineFor& due) {
    if (deadlines.entries.empty() || deadlines.entries.begin()->first > now) return false;
    due = deadlines.entries.begin()->second;
    deadlines.entries.erase(deadlines.entries.begin());
    return true;
}

int waitBefore(const Deadlines& deadlines, int timeoutMilliseconds, SteadyTime now) {
    if (deadlines.entries.empty()) return timeoutMilliseconds;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.entries.begin()->first - now).count();
    long long milliseconds = std::clamp<long long>(left, 0, LongestWaitMilliseconds);
    if (timeoutMilliseconds >= 0 && timeoutMilliseconds < milliseconds) return timeoutMilliseconds;
    return static_cast<int>(milliseconds);
}

}  // namespace quorvel
