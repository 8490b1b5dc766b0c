#include "link/originSequences.h"

namespace quorvel {
namespace {

// Whether a frame shows nothing lost since the place: a piece one past it,
// or a mark at it.
bool follows(const OriginPlace& place, const FrameHeader& header, bool piece) {
    return header.sequence == place.sequence + (piece ? 1 : 0);
}

}  // namespace

Arrival takeArrival(OriginSequences& seen, const FrameHeader& header, bool piece) {
    auto found = seen.places.find(header.origin);
    if (found == seen.places.end()) {
        if (seen.places.size() >= MostOrigins) seen.places.clear();
        seen.places.emplace(header.origin, OriginPlace{header.sequence, false});
        return Arrival{piece, 0, false};
    }
    OriginPlace& place = found->second;
    std::uint64_t last = place.sequence;
    bool farAhead = header.sequence > last && header.sequence - last > MostSequenceJump;
    bool farBehind = header.sequence < last && last - header.sequence > MostLateness && !seen.numbersTrusted;
    if (farAhead || farBehind) {
        place = OriginPlace{header.sequence, false};
        return Arrival{piece, 0, true};
    }
    if (follows(place, header, piece)) place.confirmed = true;
    if (header.sequence <= last) return Arrival{false, 0, false};
    // A piece's own number is not missed; a mark's is that of a piece sent.
    std::uint64_t gap = header.sequence - last - (piece ? 1 : 0);
    Arrival arrival{piece, place.confirmed ? gap : 0, false};
    place.sequence = header.sequence;
    return arrival;
}

}  // namespace quorvel
