/*
 * Judges each frame's number against the last one kept for its origin, and moves that number on
 * unless the frame is late or a duplicate.
 */
#include "link/originSequences.h"

namespace quorvel {

Arrival takeArrival(OriginSequences& seen, const FrameHeader& header, bool piece) {
    auto found = seen.lastPassed.find(header.origin);
    if (found == seen.lastPassed.end()) {
        if (seen.lastPassed.size() >= MostOrigins) seen.lastPassed.clear();
        seen.lastPassed.emplace(header.origin, header.sequence);
        return Arrival{piece, 0, false};
    }
    std::uint64_t& last = found->second;
    // The comparison comes first because the unsigned difference would otherwise wrap to a huge
    // number.
    bool farAhead = header.sequence > last && header.sequence - last > MostSequenceJump;
    bool farBehind = header.sequence < last && last - header.sequence > MostLateness && !seen.numbersTrusted;
    if (farAhead || farBehind) {
        last = header.sequence;
        return Arrival{piece, 0, true};
    }
    // Past this point the number is ahead: after 10, a piece numbered 14 misses 3, a mark numbered
    // 14 misses 4.
    if (header.sequence <= last) return Arrival{false, 0, false};
    // A piece's own number is not missed; a mark's is that of a piece sent.
    Arrival arrival{piece, header.sequence - last - (piece ? 1 : 0), false};
    last = header.sequence;
    return arrival;
}

}  // namespace quorvel
