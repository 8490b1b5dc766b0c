#include "link/originSequences.h"

namespace quorvel {

Arrival takeArrival(OriginSequences& seen, const FrameHeader& header) {
    auto found = seen.lastPassed.find(header.origin);
    if (found == seen.lastPassed.end()) {
        if (seen.lastPassed.size() >= MostOrigins) seen.lastPassed.clear();
        seen.lastPassed.emplace(header.origin, header.sequence);
        return Arrival{true, 0};
    }
    std::uint64_t& last = found->second;
    if (header.sequence <= last) return Arrival{false, 0};
    Arrival arrival{true, header.sequence - last - 1};
    last = header.sequence;
    return arrival;
}

}  // namespace quorvel
