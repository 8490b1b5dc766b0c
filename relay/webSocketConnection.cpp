#include "relay/webSocketConnection.h"

#include "platform/process.h"
#include "web/chatPage.h"

#include <algorithm>
#include <cctype>

namespace quorvel {
namespace {

// What one read takes from the transport: a record's worth, so that a
// message of a few records comes in a few passes.
constexpr std::size_t WebSocketReadSize = 16 * 1024 + 512;

// Pongs beyond this much of what the server has yet to say are not made:
// answering the latest ping is enough, and a browser that pings without
// reading cannot grow what waits for it.
constexpr std::size_t MostControlForPongs = 1024;

// A message that has been taken as pieces gives its storage back once it
// was larger than chat needs.
constexpr std::size_t KeptMessageBytes = 4 * 1024;

bool secure(const Connection& connection) {
    return connection.kind == ConnectionKind::TlsWebSocket;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// One piece of the message under way, cut at its first zero byte.
bool takeMessagePiece(WebSocketState& ws, PieceQueue& pieces) {
    if (ws.messageAt >= ws.message.size()) return false;
    std::size_t length = std::min<std::size_t>(ws.message.size() - ws.messageAt, ReceiveBufferSize);
    addCutPiece(pieces, ws.message.data() + ws.messageAt, length);
    ws.messageAt += length;
    if (ws.messageAt == ws.message.size()) {
        if (ws.message.capacity() > KeptMessageBytes) std::vector<char>().swap(ws.message);
        else ws.message.clear();
        ws.messageAt = 0;
    }
    return true;
}

// The frame header's size once its second byte is known.
std::size_t headerSize(const FrameTracker& frames) {
    if (frames.headerTaken < 2) return 2;
    unsigned length = frames.header[1] & 0x7F;
    return length == 126 ? 4 : length == 127 ? 10 : 2;
}

std::uint64_t payloadSize(const FrameTracker& frames) {
    unsigned length = frames.header[1] & 0x7F;
    if (length < 126) return length;
    std::uint64_t size = 0;
    for (std::size_t i = 2; i < headerSize(frames); ++i) size = (size << 8) | frames.header[i];
    return size;
}

bool atFrameBoundary(const FrameTracker& frames) {
    return frames.headerTaken == 0 && frames.payloadLeft == 0;
}

// Follows bytes of the stream; how many it followed, at most up to the end
// of the frame under way.
std::size_t followFrame(FrameTracker& frames, std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        if (frames.payloadLeft > 0) {
            std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(frames.payloadLeft, bytes.size() - taken));
            frames.payloadLeft -= part;
            taken += part;
            if (frames.payloadLeft == 0) return taken;
            continue;
        }
        frames.header[frames.headerTaken++] = static_cast<unsigned char>(bytes[taken++]);
        if (frames.headerTaken < headerSize(frames)) continue;
        frames.payloadLeft = payloadSize(frames);
        frames.headerTaken = 0;
        if (frames.payloadLeft == 0) return taken;
    }
    return taken;
}

void follow(FrameTracker& frames, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) at += followFrame(frames, bytes.substr(at));
}

// How many of the stream's bytes reach the end of the frame under way.
std::size_t untilFrameEnd(const FrameTracker& frames, std::string_view bytes) {
    FrameTracker copy = frames;
    return followFrame(copy, bytes);
}

// A string's storage goes back once it is empty: a browser that waits in the
// room holds none for what it sent or was told last.
void giveBack(std::string& text) {
    std::string().swap(text);
}

// What the server has to say goes out, once the stream is between frames.
// False when it did not all go (the socket is full, or failed).
bool sendControl(Connection& connection, WebSocketState& ws, FlushResult& result) {
    result = Flushed;
    if (ws.control.empty() || !atFrameBoundary(ws.frames)) return true;
    std::size_t taken = writeTransport(connection, ws.control, result);
    ws.control.erase(0, taken);
    if (ws.control.empty()) giveBack(ws.control);
    return result == Flushed && ws.control.empty() && !connection.socketFull;
}

ReceiveResult answer(WebSocketState& ws, std::string text, ReceiveResult result) {
    ws.control = std::move(text);
    return result;
}

// What a browser's request comes to: the chat page, the upgrade to
// WebSocket (Received: it has joined), or a refusal.
ReceiveResult answerRequest(Connection& connection, WebSocketState& ws, const HttpRequest& request) {
    // An opening handshake is a GET: a request of another method is a plain
    // one, answered as a plain GET elsewhere than / is.
    if (request.refusal == HttpMethodNotAllowed) return answer(ws, refusalAnswer(HttpMethodNotAllowed), Answered);
    if (request.refusal != HttpOk) return answer(ws, refusalAnswer(request.refusal), HandshakeRefused);
    if (request.path != "/") {
        return answer(ws, refusalAnswer(HttpNotFound), request.upgrade ? HandshakeRefused : Answered);
    }
    if (!request.upgrade) {
        return answer(ws, pageAnswer({chatPage(), chatPageContentType(), chatPageSecurityPolicy()}), Answered);
    }
    if (!originAllowed(connection.browsers, secure(connection), request)) {
        return answer(ws, refusalAnswer(HttpForbidden), HandshakeRefused);
    }
    ws.control = switchingProtocolsAnswer(request.key, request.offersBinary);
    ws.upgraded = true;
    connection.joined = true;
    connection.joinedNow = true;
    return Received;
}

// The request's bytes, until its head is whole.
ReceiveResult readRequest(Connection& connection, WebSocketState& ws, std::string_view bytes) {
    ws.inputAt += takeRequestBytes(ws.request, bytes);
    if (ws.request.progress == HttpHeadWaiting) return NothingWaiting;
    if (ws.request.progress == HttpHeadRefused) return answer(ws, refusalAnswer(ws.request.refusal), HandshakeRefused);
    const HttpRequest request = parseRequestHead(ws.request.head);
    giveBack(ws.request.head);
    ws.request = HttpHeadReader{};
    return answerRequest(connection, ws, request);
}

// The browser's frames, until a message or its end.
ReceiveResult readFrames(WebSocketState& ws, std::string_view bytes, bool& messageCame) {
    const WebSocketEvent event = readWebSocket(ws.session, bytes);
    ws.inputAt += event.used;
    switch (event.kind) {
    case WebSocketEventKind::NothingYet:
    case WebSocketEventKind::Pong: break;
    case WebSocketEventKind::BinaryMessage:
    case WebSocketEventKind::TextMessage:
        ws.message.assign(event.payload.begin(), event.payload.end());
        ws.messageAt = 0;
        messageCame = true;
        break;
    case WebSocketEventKind::Ping:
        if (ws.control.size() < MostControlForPongs) appendPong(ws.control, event.payload);
        break;
    case WebSocketEventKind::CloseReceived:
        closeWebSocket(ws.session, ws.control, event.closeCode, {});
        return Closed;
    case WebSocketEventKind::Failed:
        closeWebSocket(ws.session, ws.control, event.closeCode, {});
        return Broken;
    }
    return NothingWaiting;
}

// Reads what the transport gave, until a message comes (one at a time, so
// that what a browser holds stays one message), the connection ends or all
// of it has been read.
ReceiveResult readInput(Connection& connection, WebSocketState& ws) {
    bool messageCame = false;
    while (ws.inputAt < ws.input.size() && !messageCame) {
        std::string_view rest(ws.input.data() + ws.inputAt, ws.input.size() - ws.inputAt);
        const bool joining = !ws.upgraded;
        ReceiveResult result = joining ? readRequest(connection, ws, rest) : readFrames(ws, rest, messageCame);
        if (result == Broken) connection.brokenLayer = "WebSocket";
        if (result != NothingWaiting && result != Received) return result;
        if (joining && !ws.upgraded) return NothingWaiting;
    }
    return NothingWaiting;
}

// An end before the opening handshake is done is a handshake that failed.
ReceiveResult endOf(const Connection& connection, ReceiveResult read) {
    if (connection.joined || !connection.tlsReady) return read;
    return read == Closed || read == Reset ? HandshakeRefused : read;
}

// The server's last word is said: nothing more is read of what the browser
// sent or sends, and nothing more goes to it but that word.
void startClosing(WebSocketState& ws) {
    ws.closing = true;
    ws.input.clear();
    ws.inputAt = 0;
    std::vector<char>().swap(ws.message);
    ws.messageAt = 0;
}

// Once the server's last word has all gone out, its sending ends (over TLS
// with close_notify first): the browser reads the end after it.
void endSendingOnceSaid(Connection& connection, WebSocketState& ws) {
    if (ws.sendingEnded || !ws.control.empty() || !atFrameBoundary(ws.frames)) return;
    if (secure(connection) && !ws.closeNotifySaid) {
        sayCloseNotify(*connection.tls);
        ws.closeNotifySaid = true;
    }
    FlushResult result = Flushed;
    writeTransport(connection, {}, result);
    if (result != Flushed || transportOutputWaiting(connection)) return;
    shutdown(connection.socket.handle, SD_SEND);
    ws.sendingEnded = true;
}

// After the server's last word: the rest of it goes out, then the end of its
// sending; what the browser still sends is read and dropped until it ends
// its side, so that the socket closes with nothing unread (a socket closed
// with bytes unread resets its connection, and the browser loses what it
// had not read yet). Closed once it has ended, however.
ReceiveResult lingerOn(Connection& connection, WebSocketState& ws) {
    FlushResult sent = Flushed;
    sendControl(connection, ws, sent);
    endSendingOnceSaid(connection, ws);
    char dropped[WebSocketReadSize];
    std::size_t got = 0;
    const ReceiveResult read = readTransport(connection, dropped, sizeof dropped, got);
    return read == Received || read == NothingWaiting ? NothingWaiting : Closed;
}

}  // namespace

void startWebSocket(Connection& connection) {
    connection.joined = false;
    connection.webSocket = std::make_unique<WebSocketState>();
    // Over TCP there is no TLS handshake to wait for.
    if (!secure(connection)) connection.tlsReady = true;
    connection.webSocket->lastHeard = steadyNow();
}

ReceiveResult receiveWebSocket(Connection& connection, PieceQueue& pieces) {
    WebSocketState& ws = *connection.webSocket;
    if (ws.closing) return lingerOn(connection, ws);
    if (takeMessagePiece(ws, pieces)) return Received;
    // All read before has been taken, and its storage given back.
    if (ws.inputAt == ws.input.size()) {
        char buffer[WebSocketReadSize];
        std::size_t got = 0;
        ReceiveResult read = readTransport(connection, buffer, sizeof buffer, got);
        if (read != Received) return endOf(connection, read);
        ws.input.assign(buffer, got);
        ws.lastHeard = steadyNow();
        ws.pinged = false;
    }
    ReceiveResult result = readInput(connection, ws);
    if (ws.inputAt == ws.input.size()) {
        giveBack(ws.input);
        ws.inputAt = 0;
    }
    if (result == NothingWaiting && takeMessagePiece(ws, pieces)) result = Received;
    // What the browser's bytes came to has the server's last word.
    if (result != NothingWaiting && result != Received) startClosing(ws);
    // What the server has to say (its answer, a pong) goes at once.
    FlushResult sent = Flushed;
    sendControl(connection, ws, sent);
    if (ws.closing) endSendingOnceSaid(connection, ws);
    return result;
}

bool webSocketInputWaiting(const Connection& connection) {
    const WebSocketState& ws = *connection.webSocket;
    return ws.messageAt < ws.message.size() || ws.inputAt < ws.input.size() || transportInputWaiting(connection);
}

std::size_t offerWebSocket(Connection& connection, std::string_view frames, FlushResult& result) {
    WebSocketState& ws = *connection.webSocket;
    std::size_t taken = 0;
    for (;;) {
        if (!sendControl(connection, ws, result)) return taken;
        // One out of the room is offered the rest of the frame under way at most.
        const bool more = connection.joined || !atFrameBoundary(ws.frames);
        if (taken == frames.size() || !more) break;
        std::string_view rest = frames.substr(taken);
        std::size_t limit = ws.control.empty() && connection.joined ? rest.size() : untilFrameEnd(ws.frames, rest);
        std::size_t written = writeTransport(connection, rest.substr(0, limit), result);
        follow(ws.frames, rest.substr(0, written));
        taken += written;
        if (result != Flushed || written < limit || connection.socketFull) return taken;
    }
    if (ws.closing) endSendingOnceSaid(connection, ws);
    return taken;
}

bool webSocketOutputWaiting(const Connection& connection) {
    return !connection.webSocket->control.empty() || transportOutputWaiting(connection);
}

void sayWebSocketGoodbye(Connection& connection) {
    WebSocketState& ws = *connection.webSocket;
    if (connection.peerReset || !connection.tlsReady) return;
    // A browser the server lets go while it still talks hears why.
    if (ws.upgraded) closeWebSocket(ws.session, ws.control, CloseCodeNormal, {});
    FlushResult result = Flushed;
    sendControl(connection, ws, result);
}

SteadyTime webSocketLastHeard(const Connection& connection) {
    return connection.webSocket->lastHeard;
}

bool queueWebSocketPing(Connection& connection) {
    WebSocketState& ws = *connection.webSocket;
    if (ws.pinged) return false;
    appendPing(ws.control, {});
    ws.pinged = true;
    return true;
}

bool webSocketLingering(const Connection& connection) {
    return connection.webSocket->closing;
}

std::size_t webSocketFrameRest(const Connection& connection, std::string_view queued) {
    const FrameTracker& frames = connection.webSocket->frames;
    return atFrameBoundary(frames) ? 0 : untilFrameEnd(frames, queued);
}

bool originAllowed(const BrowserPolicy* policy, bool secure, const HttpRequest& request) {
    if (!request.origin) return true;
    const std::string own = std::string(secure ? "https://" : "http://") + request.host;
    if (sameIgnoringCase(*request.origin, own)) return true;
    if (policy == nullptr) return false;
    return std::any_of(policy->origins.begin(), policy->origins.end(),
                       [&](const std::string& origin) { return sameIgnoringCase(*request.origin, origin); });
}

}  // namespace quorvel
