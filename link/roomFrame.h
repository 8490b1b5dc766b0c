#pragma once
// What a relay publishes to its room: a header of our own, then the piece's
// bytes as its client sent them. The header says which relay sent it (an
// origin drawn at random when the relay starts) and where it stands among
// that relay's pieces (a sequence number, one more for every piece the NATS
// client took), so that a receiver can leave out its own, never pass a piece
// on twice or out of order, and count the pieces it never got.
//
//   byte 0       FrameMark, or KeyedFrameMark in a room with a key (the
//                form's version, too)
//   bytes 1-8    origin, most significant byte first
//   bytes 9-16   sequence, most significant byte first
//   bytes 17-    the piece: 1 to MostPieceBytes bytes, none of them zero
//   last 32      keyed frames only: the tag of everything before it (roomKey.h)
//
// The two forms never mix: a relay without the key leaves keyed frames out,
// and one with the key refuses every frame without its valid tag.

#include "link/roomKey.h"
#include "relay/client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

constexpr unsigned char FrameMark = 0xC1;
constexpr unsigned char KeyedFrameMark = 0xC2;
constexpr std::size_t FrameHeaderSize = 17;
// A piece as the relay takes one from a client: never more than one receive.
constexpr std::size_t MostPieceBytes = ReceiveBufferSize;

struct FrameHeader {
    std::uint64_t origin = 0;
    std::uint64_t sequence = 0;
};

// Replaces frame with the header and the piece (none for a mark), in the
// keyed form when key has bytes. False when no tag could be made.
bool makeFrame(std::string& frame, const FrameHeader& header, std::string_view piece, const RoomKey& key = {});

enum class FrameReading {
    Taken,    // header and piece (empty for a mark) are the frame's
    LeftOut,  // not a frame of this relay's form: nothing to say
    Refused,  // in a room with a key: no valid tag; counted
};

FrameReading readFrame(std::string_view message, const RoomKey& key, FrameHeader& header, std::string_view& piece);

}  // namespace quorvel
