#include "link/originSequences.h"

namespace quorvel {

Arrival takeArrival(OriginSequences& seen, const FrameHeader& header, bool piece) {
    auto found = seen.lastPassed.find(header.origin);
    if (found == seen.lastPassed.end()) {
        if (seen.lastPassed.size() >= MostOrigins) seen.lastPassed.clear();
        seen.lastPassed.emplace(header.origin, header.sequence);
        return Arrival{piece, 0};
    }
    std::uint64_t& last = found->second;
    if (header.sequence <= last) return Arrival{false, 0};
    // A piece's own number is not missed; a mark's is that of a piece sent.
    Arrival arrival{piece, header.sequence - last - (piece ? 1 : 0)};
    last = header.sequence;
    return arrival;
}

}  // namespace quorvel
