#include "websocket/webSocketSession.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr unsigned char FinalBinary = 0x82;
constexpr unsigned char FinalClose = 0x88;
constexpr unsigned char FinalPing = 0x89;
constexpr unsigned char FinalPong = 0x8A;

void appendHeader(std::string& out, unsigned char first, std::size_t payloadSize) {
    out.push_back(static_cast<char>(first));
    std::size_t lengthBytes = 0;
    if (payloadSize <= 125) {
        out.push_back(static_cast<char>(payloadSize));
    } else if (payloadSize <= 0xFFFF) {
        out.push_back(126);
        lengthBytes = 2;
    } else {
        out.push_back(127);
        lengthBytes = 8;
    }
    for (std::size_t i = lengthBytes; i > 0; --i) {
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(payloadSize) >> (8 * (i - 1)) & 0xFF));
    }
}

void appendControl(std::string& out, unsigned char first, std::string_view payload) {
    payload = payload.substr(0, WebSocketControlLimit);
    appendHeader(out, first, payload.size());
    out += payload;
}

}  // namespace

std::size_t webSocketHeaderSize(std::size_t payloadSize) {
    return payloadSize <= 125 ? 2 : payloadSize <= 0xFFFF ? 4 : 10;
}

void appendBinaryHeader(std::string& out, std::size_t payloadSize) { appendHeader(out, FinalBinary, payloadSize); }

void appendBinaryMessage(std::string& out, std::string_view payload) {
    out.reserve(out.size() + webSocketHeaderSize(payload.size()) + payload.size());
    appendHeader(out, FinalBinary, payload.size());
    out += payload;
}

void appendPing(std::string& out, std::string_view payload) { appendControl(out, FinalPing, payload); }

void appendPong(std::string& out, std::string_view payload) { appendControl(out, FinalPong, payload); }

void appendCloseFrame(std::string& out, std::uint16_t code, std::string_view reason) {
    if (code == CloseCodeNoStatus) return appendControl(out, FinalClose, {});
    std::size_t reasonSize = std::min(reason.size(), WebSocketControlLimit - 2);
    // Back to the start of a character, so that the reason stays UTF-8.
    auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(reason[at]) & 0xC0) == 0x80; };
    while (reasonSize < reason.size() && reasonSize > 0 && continues(reasonSize)) --reasonSize;
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason.substr(0, reasonSize);
    appendControl(out, FinalClose, payload);
}

}  // namespace quorvel
