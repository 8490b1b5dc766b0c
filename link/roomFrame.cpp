/*
 * Writes and reads the frames that carry pieces through the room. makeFrame lays the header and
 * piece down first, because the tag is computed over them and then appended; readFrame cuts the
 * tag off again before it looks at the rest. Both choose the form by whether the key has bytes.
 * The piece handed back is a view into the message, so it lasts no longer than the message's
 * bytes.
 */
#include "link/roomFrame.h"

namespace quorvel {
namespace {

void appendNumber(std::string& out, std::uint64_t number) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((number >> shift) & 0xFF));
}

std::uint64_t numberAt(std::string_view bytes, std::size_t at) {
    std::uint64_t number = 0;
    // The cast keeps a byte such as 0xC1 from being sign-extended where char is signed, which
    // would set all the higher bits of number.
    for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | static_cast<unsigned char>(bytes[at + i]);
    return number;
}

// The header and piece of a frame in the form that mark names, its tag (if
// any) already taken off.
bool readPlain(std::string_view framed, unsigned char mark, FrameHeader& header, std::string_view& piece) {
    // Must come before numberAt, which does not check its range. Exactly 17 bytes is a mark, with
    // an empty piece.
    if (framed.size() < FrameHeaderSize || framed.size() > FrameHeaderSize + MostPieceBytes) return false;
    if (static_cast<unsigned char>(framed[0]) != mark) return false;
    piece = framed.substr(FrameHeaderSize);
    if (piece.find('\0') != std::string_view::npos) return false;
    header.origin = numberAt(framed, 1);
    header.sequence = numberAt(framed, 9);
    return true;
}

}  // namespace

bool makeFrame(std::string& frame, const FrameHeader& header, std::string_view piece, const RoomKey& key) {
    bool keyed = !key.bytes.empty();
    frame.clear();
    frame.push_back(static_cast<char>(keyed ? KeyedFrameMark : FrameMark));
    appendNumber(frame, header.origin);
    appendNumber(frame, header.sequence);
    frame.append(piece);
    if (!keyed) return true;
    unsigned char tag[FrameTagSize];
    if (!makeTag(key, frame, tag)) return false;
    frame.append(reinterpret_cast<const char*>(tag), FrameTagSize);
    return true;
}

FrameReading readFrame(std::string_view message, const RoomKey& key, FrameHeader& header, std::string_view& piece) {
    if (key.bytes.empty()) {
        return readPlain(message, FrameMark, header, piece) ? FrameReading::Taken : FrameReading::LeftOut;
    }
    // Without this, the subtraction below would wrap around for a short message.
    if (message.size() < FrameTagSize) return FrameReading::Refused;
    std::string_view framed = message.substr(0, message.size() - FrameTagSize);
    const auto* tag = reinterpret_cast<const unsigned char*>(message.data() + framed.size());
    // The cheap checks of form come first, so a malformed message costs no HMAC. header and piece
    // may already be filled when the tag fails, so they count only with Taken.
    if (!readPlain(framed, KeyedFrameMark, header, piece) || !tagMatches(key, framed, tag)) {
        return FrameReading::Refused;
    }
    return FrameReading::Taken;
}

}  // namespace quorvel
