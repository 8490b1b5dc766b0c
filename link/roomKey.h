#pragma once
// The room's shared key (--room-key) and the tag it gives a frame: an
// HMAC-SHA-256 (OpenSSL) over the room's name and the frame's header and
// piece, so that only relays that hold the key can speak in the room, and a
// frame of one room is refused in another that has the same key.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

constexpr std::size_t FrameTagSize = 32;

struct RoomKey {
    std::string bytes;  // empty: the room has no key, frames carry no tag
    std::string room;
};

// tag gets FrameTagSize bytes. False when OpenSSL failed (out of memory).
bool makeTag(const RoomKey& key, std::string_view tagged, unsigned char* tag);

// Whether tag is the tag of tagged, compared in constant time.
bool tagMatches(const RoomKey& key, std::string_view tagged, const unsigned char* tag);

}  // namespace quorvel
