#include "link/roomFrame.h"

namespace quorvel {
namespace {

void appendNumber(std::string& out, std::uint64_t number) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((number >> shift) & 0xFF));
}

std::uint64_t numberAt(std::string_view bytes, std::size_t at) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | static_cast<unsigned char>(bytes[at + i]);
    return number;
}

}  // namespace

void makeFrame(std::string& frame, const FrameHeader& header, std::string_view piece) {
    frame.clear();
    frame.push_back(static_cast<char>(FrameMark));
    appendNumber(frame, header.origin);
    appendNumber(frame, header.sequence);
    frame.append(piece);
}

bool readFrame(std::string_view message, FrameHeader& header, std::string_view& piece) {
    if (message.size() < FrameHeaderSize || message.size() > FrameHeaderSize + MostPieceBytes) return false;
    if (static_cast<unsigned char>(message[0]) != FrameMark) return false;
    piece = message.substr(FrameHeaderSize);
    if (piece.find('\0') != std::string_view::npos) return false;
    header.origin = numberAt(message, 1);
    header.sequence = numberAt(message, 9);
    return true;
}

}  // namespace quorvel
