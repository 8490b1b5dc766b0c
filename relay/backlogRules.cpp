#include "relay/backlogRules.h"

#include <algorithm>

namespace quorvel {

std::size_t fairShare(const BacklogBudget& budget) {
    return fairShare(budget.behind.load());
}

std::size_t recentlyTaken(TakenLately& lately, std::uint64_t takenFromBacklog,
                          std::chrono::steady_clock::time_point now) {
    auto since = now - lately.windowStart;
    if (since >= ShedAfter) {
        lately.takenInLastWindow = since < 2 * ShedAfter ? takenFromBacklog - lately.takenAtWindowStart : 0;
        lately.takenAtWindowStart = takenFromBacklog;
        lately.windowStart = now;
    }
    std::uint64_t windows = lately.takenInLastWindow + takenFromBacklog - lately.takenAtWindowStart;
    return static_cast<std::size_t>(std::max(windows, lately.takenAtLastDelivery));
}

bool sheddingDue(const BacklogBudget& budget, std::chrono::steady_clock::time_point lastShed,
                 std::chrono::steady_clock::time_point now) {
    return budget.held > ShortOfMemoryAbove && now - lastShed >= ShedAfter;
}

std::size_t mustShedTo(const BacklogBudget& budget, std::size_t owned, bool behind,
                       std::chrono::steady_clock::time_point lastTook, std::chrono::steady_clock::time_point now) {
    const bool takingNothing = behind && now - lastTook >= ShedAfter;
    const std::size_t share = fairShare(budget);
    return takingNothing && owned > share ? share : 0;
}

}  // namespace quorvel
