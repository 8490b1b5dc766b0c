// Fuzzes the WebSocket codec: any bytes as a browser's request head, then
// what follows as its frames (or all of it as frames), fed in pieces of any
// size. The codec's own rules are checked: what it holds stays within its
// bounds, each event is one it may give (a text is UTF-8, a close code one
// that may be sent), nothing follows a close or a failure, and the same
// bytes give the same events however they are split.

#include "platform/utf8.h"
#include "websocket/openingHandshake.h"
#include "websocket/webSocketSession.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quorvel;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

bool isUtf8(std::string_view text) {
    Utf8Check utf8;
    return checkUtf8Part(utf8, text) && utf8PartsComplete(utf8);
}

// The head read in pieces of `piece` bytes; the bytes it used.
std::size_t readHead(HttpHeadReader& reader, std::string_view bytes, std::size_t piece) {
    std::size_t used = 0;
    while (used < bytes.size() && reader.progress == HttpHeadWaiting) {
        std::string_view part = bytes.substr(used, piece);
        std::size_t taken = takeRequestBytes(reader, part);
        check(taken <= part.size(), "the head used more than it was given");
        check(reader.progress != HttpHeadWaiting || taken == part.size(), "a head under way left bytes");
        check(reader.head.size() <= HttpHeadLimit && reader.taken <= HttpHeadLimit, "the head passed its limit");
        used += taken;
    }
    return used;
}

void checkAnswer(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    check(end != std::string::npos, "an answer without its empty line");
    std::size_t length = answer.find("Content-Length: ");
    if (length == std::string::npos) return;
    std::size_t body = answer.size() - end - 4;
    check(answer.compare(length + 16, std::to_string(body).size() + 2, std::to_string(body) + "\r\n") == 0,
          "a Content-Length that is not the body's");
}

void checkRequest(const HttpHeadReader& reader) {
    if (reader.progress == HttpHeadRefused) {
        check(reader.refusal == HttpBadRequest || reader.refusal == HttpFieldsTooLarge, "a head refused oddly");
        checkAnswer(refusalAnswer(reader.refusal));
        return;
    }
    if (reader.progress != HttpHeadComplete) return;
    check(reader.head.size() >= 4 && reader.head.compare(reader.head.size() - 4, 4, "\r\n\r\n") == 0,
          "a complete head that does not end in an empty line");
    HttpRequest request = parseRequestHead(reader.head);
    if (request.refusal != HttpOk) {
        check(!request.upgrade, "a refused upgrade");
        checkAnswer(refusalAnswer(request.refusal));
        return;
    }
    check(!request.target.empty() && request.target[0] == '/', "a target not in origin form");
    check(request.target.compare(0, request.path.size(), request.path) == 0, "a path not the target's");
    check(request.path.find('?') == std::string::npos, "a path with a query");
    if (request.upgrade) {
        check(request.key.size() == 24, "a key not of 16 bytes");
        check(webSocketAccept(request.key).size() == 28, "an accept not of 20 bytes");
        checkAnswer(switchingProtocolsAnswer(request.key, request.offersBinary));
    }
}

struct Seen {
    WebSocketEventKind kind;
    std::string payload;
    std::uint16_t closeCode;
    WebSocketFault fault;
    bool operator==(const Seen& other) const {
        return kind == other.kind && payload == other.payload && closeCode == other.closeCode &&
               fault == other.fault;
    }
};

void checkEvent(const WebSocketSession& session, const WebSocketEvent& event, bool closeSent) {
    using Kind = WebSocketEventKind;
    switch (event.kind) {
    case Kind::NothingYet: break;
    case Kind::BinaryMessage:
    case Kind::TextMessage:
        check(!closeSent, "a message after the server's close");
        check(event.payload.size() <= session.messageLimit, "a message over the limit");
        check(event.kind != Kind::TextMessage || isUtf8(event.payload), "a text not UTF-8");
        break;
    case Kind::Ping:
    case Kind::Pong:
        check(!closeSent, "a ping or pong after the server's close");
        check(event.payload.size() <= WebSocketControlLimit, "a control payload over 125 bytes");
        break;
    case Kind::CloseReceived:
        check(event.closeCode == CloseCodeNoStatus || webSocketCloseCodeAllowed(event.closeCode),
              "a close code not allowed");
        check(event.payload.size() <= WebSocketControlLimit - 2 && isUtf8(event.payload), "a bad close reason");
        check(event.closeCode != CloseCodeNoStatus || event.payload.empty(), "a reason without a code");
        break;
    case Kind::Failed: {
        std::uint16_t code = event.closeCode;
        check(code == CloseCodeProtocolError || code == CloseCodeInvalidData || code == CloseCodeTooBig,
              "a failure with an odd code");
        check(event.fault != WebSocketFault::None, "a failure without its fault");
        break;
    }
    }
}

// The frames read in pieces of `piece` bytes; the server closes after the
// event numbered `closeAfter`.
std::vector<Seen> readFrames(std::string_view bytes, std::size_t piece, std::size_t limit, std::size_t closeAfter) {
    using Kind = WebSocketEventKind;
    WebSocketSession session;
    session.messageLimit = limit;
    std::vector<Seen> seen;
    bool ended = false;  // the client's close or a failure came
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view rest = bytes.substr(at, piece);
        while (!rest.empty()) {
            WebSocketEvent event = readWebSocket(session, rest);
            check(event.used <= rest.size(), "used more than was given");
            check(event.kind != Kind::NothingYet || event.used == rest.size(), "nothing yet, and bytes left");
            check(event.used > 0 || event.kind == Kind::Failed || rest.empty(), "an event from no bytes");
            check(webSocketHeldBytes(session) <= limit, "held more than the limit");
            checkEvent(session, event, session.closeSent);
            if (ended) check(event.kind == Kind::NothingYet || event.kind == Kind::Failed, "an event after the end");
            rest.remove_prefix(event.used);
            if (event.kind == Kind::NothingYet) continue;
            if (event.kind == Kind::Failed || event.kind == Kind::CloseReceived) {
                if (!ended) seen.push_back({event.kind, std::string(event.payload), event.closeCode, event.fault});
                ended = true;
                // The client's close finishes only what the server's began; a failure, everything.
                bool finished = event.kind == Kind::Failed || session.closeSent;
                check(webSocketFinished(session) == finished, "a close handshake out of step");
                closeWebSocket(session, out, event.closeCode, {});
                check(webSocketFinished(session), "not finished after both closes");
                if (event.kind == Kind::Failed) return seen;
                continue;
            }
            seen.push_back({event.kind, std::string(event.payload), event.closeCode, event.fault});
            if (seen.size() == closeAfter) {
                check(closeWebSocket(session, out, CloseCodeNormal, "bye"), "a second close");
            }
        }
    }
    return seen;
}

}  // namespace

// The first bytes choose: the message limit, whether a head comes first,
// the size of the pieces and when the server closes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t how = data[0];
    const std::size_t limit = (how & 0x80) != 0 ? WebSocketMessageLimit : static_cast<std::size_t>(how & 0x3F) * 16;
    const bool headFirst = (how & 0x40) == 0;
    const std::size_t piece = 1 + data[1];
    const std::size_t closeAfter = data[2] == 0xFF ? SIZE_MAX : data[2];
    std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

    if (headFirst) {
        HttpHeadReader whole, inPieces;
        std::size_t used = readHead(whole, bytes, bytes.size());
        check(readHead(inPieces, bytes, piece) == used, "a split head used other bytes");
        check(whole.progress == inPieces.progress && whole.head == inPieces.head &&
                  whole.refusal == inPieces.refusal,
              "a split head read otherwise");
        checkRequest(whole);
        if (whole.progress != HttpHeadComplete) return 0;
        bytes.remove_prefix(used);
    }
    std::vector<Seen> whole = readFrames(bytes, bytes.size() + 1, limit, closeAfter);
    check(readFrames(bytes, piece, limit, closeAfter) == whole, "split frames read otherwise");
    return 0;
}
