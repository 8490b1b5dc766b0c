#include "websocket/webSocketSession.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr unsigned char OpContinuation = 0x0;
constexpr unsigned char OpText = 0x1;
constexpr unsigned char OpBinary = 0x2;
constexpr unsigned char OpClose = 0x8;
constexpr unsigned char OpPing = 0x9;
constexpr unsigned char OpPong = 0xA;

bool isControl(unsigned char opcode) { return (opcode & 0x8) != 0; }

std::uint16_t closeCodeOf(WebSocketFault fault) {
    if (fault == WebSocketFault::TextNotUtf8) return CloseCodeInvalidData;
    if (fault == WebSocketFault::MessageTooLarge) return CloseCodeTooBig;
    return CloseCodeProtocolError;
}

void letMessageGo(WebSocketSession& session) {
    std::vector<char>().swap(session.message);
    session.messageTaken = false;
}

WebSocketEvent failure(const WebSocketSession& session, std::size_t used) {
    WebSocketEvent event;
    event.kind = WebSocketEventKind::Failed;
    event.used = used;
    event.closeCode = session.failureCode;
    event.fault = session.fault;
    return event;
}

void fail(WebSocketSession& session, WebSocketFault fault) {
    session.failed = true;
    session.fault = fault;
    session.failureCode = closeCodeOf(fault);
    letMessageGo(session);
}

// What the first two bytes of a header can tell on their own.
WebSocketFault checkFirstBytes(const WebSocketSession& session) {
    const unsigned char first = session.header[0];
    const unsigned char second = session.header[1];
    const unsigned char opcode = first & 0x0F;
    if ((first & 0x70) != 0) return WebSocketFault::ReservedBits;
    bool known = opcode == OpContinuation || opcode == OpText || opcode == OpBinary || opcode == OpClose ||
                 opcode == OpPing || opcode == OpPong;
    if (!known) return WebSocketFault::UnknownOpcode;
    if ((second & 0x80) == 0) return WebSocketFault::Unmasked;
    if (isControl(opcode)) {
        if ((first & 0x80) == 0) return WebSocketFault::FragmentedControl;
        if ((second & 0x7F) > WebSocketControlLimit) return WebSocketFault::ControlTooLong;
        return WebSocketFault::None;
    }
    if (opcode == OpContinuation && !session.messageOpen) return WebSocketFault::StrayContinuation;
    if (opcode != OpContinuation && session.messageOpen) return WebSocketFault::MessageInterrupted;
    return WebSocketFault::None;
}

std::size_t headerSize(const WebSocketSession& session) {
    const unsigned char length = session.header[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
}

// The header is whole: the frame's length, mask and place in its message.
void startFrame(WebSocketSession& session) {
    const unsigned char* header = session.header;
    std::uint64_t length = header[1] & 0x7F;
    std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (lengthBytes > 0) length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | header[2 + i];
    if (length >> 63 != 0) return fail(session, WebSocketFault::LengthTooLarge);
    session.opcode = header[0] & 0x0F;
    session.fin = (header[0] & 0x80) != 0;
    if (!isControl(session.opcode)) {
        if (length > session.messageLimit - std::min(session.message.size(), session.messageLimit)) {
            return fail(session, WebSocketFault::MessageTooLarge);
        }
        // A text message's check starts afresh: the last one ended whole.
        if (session.opcode != OpContinuation) {
            session.messageOpen = true;
            session.messageText = session.opcode == OpText;
        }
    } else {
        session.controlSize = 0;
    }
    std::copy(header + 2 + lengthBytes, header + 6 + lengthBytes, session.mask);
    session.maskAt = 0;
    session.payloadLeft = length;
    session.headerTaken = 0;
    session.inPayload = true;
}

std::size_t takeHeader(WebSocketSession& session, std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size()) {
        session.header[session.headerTaken++] = static_cast<unsigned char>(bytes[used++]);
        if (session.headerTaken < 2) continue;
        if (session.headerTaken == 2) {
            WebSocketFault fault = checkFirstBytes(session);
            if (fault != WebSocketFault::None) {
                fail(session, fault);
                break;
            }
        }
        if (session.headerTaken == headerSize(session)) {
            startFrame(session);
            break;
        }
    }
    return used;
}

// Room for `more` bytes of message: storage grows by doubling, but never
// past the limit, which the message itself never passes.
void makeRoom(WebSocketSession& session, std::size_t more) {
    std::vector<char>& message = session.message;
    std::size_t needed = message.size() + more;
    if (needed <= message.capacity()) return;
    message.reserve(std::max(needed, std::min(session.messageLimit, 2 * message.capacity())));
}

std::size_t takePayload(WebSocketSession& session, std::string_view bytes) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(session.payloadLeft, bytes.size()));
    char* into;
    if (isControl(session.opcode)) {
        into = reinterpret_cast<char*>(session.control + session.controlSize);
        session.controlSize += count;
    } else {
        makeRoom(session, count);
        session.message.resize(session.message.size() + count);
        into = session.message.data() + session.message.size() - count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        into[i] = static_cast<char>(bytes[i] ^ session.mask[(session.maskAt + i) & 3]);
    }
    session.maskAt = static_cast<unsigned>((session.maskAt + count) & 3);
    session.payloadLeft -= count;
    // Text is checked as it comes, so that bad text fails at once.
    if (!isControl(session.opcode) && session.messageText && !checkUtf8Part(session.utf8, {into, count})) {
        fail(session, WebSocketFault::TextNotUtf8);
    }
    return count;
}

WebSocketEvent closeReceived(WebSocketSession& session) {
    WebSocketEvent event;
    std::string_view payload(reinterpret_cast<const char*>(session.control), session.controlSize);
    if (payload.size() == 1) {
        fail(session, WebSocketFault::CloseCodeCutShort);
        return event;
    }
    event.closeCode = CloseCodeNoStatus;
    if (!payload.empty()) {
        event.closeCode = static_cast<std::uint16_t>(session.control[0] << 8 | session.control[1]);
        event.payload = payload.substr(2);
        Utf8Check reason;
        if (!webSocketCloseCodeAllowed(event.closeCode)) {
            fail(session, WebSocketFault::CloseCodeInvalid);
            return event;
        }
        if (!checkUtf8Part(reason, event.payload) || !utf8PartsComplete(reason)) {
            fail(session, WebSocketFault::CloseReasonNotUtf8);
            return event;
        }
    }
    session.closeReceived = true;
    letMessageGo(session);
    event.kind = WebSocketEventKind::CloseReceived;
    return event;
}

// The frame is whole: an event, or nothing for a fragment or for what comes
// after the server's close.
WebSocketEvent endFrame(WebSocketSession& session) {
    session.inPayload = false;
    WebSocketEvent event;
    if (session.opcode == OpClose) return closeReceived(session);
    if (isControl(session.opcode)) {
        if (session.closeSent) return event;
        event.kind = session.opcode == OpPing ? WebSocketEventKind::Ping : WebSocketEventKind::Pong;
        event.payload = std::string_view(reinterpret_cast<const char*>(session.control), session.controlSize);
        return event;
    }
    if (!session.fin) return event;
    session.messageOpen = false;
    if (session.messageText && !utf8PartsComplete(session.utf8)) {
        fail(session, WebSocketFault::TextNotUtf8);
        return event;
    }
    if (session.closeSent) {
        session.message.clear();
        return event;
    }
    session.messageTaken = true;
    event.kind = session.messageText ? WebSocketEventKind::TextMessage : WebSocketEventKind::BinaryMessage;
    event.payload = std::string_view(session.message.data(), session.message.size());
    return event;
}

}  // namespace

WebSocketEvent readWebSocket(WebSocketSession& session, std::string_view bytes) {
    if (session.failed) return failure(session, bytes.size());
    WebSocketEvent event;
    event.used = bytes.size();
    if (session.closeReceived) return event;
    if (session.messageTaken) {
        session.message.clear();
        session.messageTaken = false;
        if (session.message.capacity() > WebSocketKeptMessageBytes) letMessageGo(session);
    }
    std::size_t at = 0;
    while (true) {
        if (!session.inPayload) {
            at += takeHeader(session, bytes.substr(at));
            if (session.failed) return failure(session, bytes.size());
            if (!session.inPayload) break;
        }
        at += takePayload(session, bytes.substr(at));
        if (session.failed) return failure(session, bytes.size());
        if (session.payloadLeft > 0) break;
        WebSocketEvent ended = endFrame(session);
        if (session.failed) return failure(session, bytes.size());
        if (ended.kind != WebSocketEventKind::NothingYet) {
            ended.used = at;
            return ended;
        }
        if (at == bytes.size()) break;
    }
    return event;
}

bool closeWebSocket(WebSocketSession& session, std::string& out, std::uint16_t code, std::string_view reason) {
    if (session.closeSent) return false;
    session.closeSent = true;
    appendCloseFrame(out, code, reason);
    return true;
}

bool webSocketFinished(const WebSocketSession& session) {
    return session.failed || (session.closeSent && session.closeReceived);
}

std::size_t webSocketHeldBytes(const WebSocketSession& session) { return session.message.capacity(); }

bool webSocketCloseCodeAllowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace quorvel
