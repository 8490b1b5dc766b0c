#include "relay/connection.h"

#include "relay/roomLink.h"
#include "relay/webSocketConnection.h"
#include "tls/tlsCredentials.h"

#include <algorithm>
#include <cstring>

namespace quorvel {
namespace {

// What the kernel may hold for one client: enough that chat and bursts to a
// reader that keeps up flow at full speed, little enough that a stuck reader's
// socket does not hold megabytes (Linux grows an unset buffer to 4 MiB).
constexpr int ClientSendBufferSize = 16 * 1024;

// What a TLS client's receive takes from its socket at once: a record of up
// to 16 KiB and its header, so that one receive can make one record whole.
constexpr int TlsReceiveSize = 16 * 1024 + 512;

// How much of what a TLS client is offered is encrypted at once, once what
// was encrypted before has all gone out: so that what waits for a slow
// reader waits in its backlog, under the backlog's limits, and the session
// holds at most this much ciphertext and its records' overhead.
constexpr std::size_t TlsWriteChunk = 16 * 1024;

void setIntOption(SOCKET s, int level, int name, int value) {
    setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// One send; the bytes taken, 0 when the socket had no room, SOCKET_ERROR
// after a failure (result says which).
int sendOnce(Connection& connection, const char* bytes, std::size_t length, FlushResult& result) {
    result = Flushed;
    int taken = send(connection.socket.handle, bytes, static_cast<int>(length), 0);
    connection.lastResult = taken;
    if (taken != SOCKET_ERROR) {
        connection.bytesTaken += static_cast<std::uint64_t>(taken);
        if (static_cast<std::size_t>(taken) < length) connection.socketFull = true;
        return taken;
    }
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
        connection.socketFull = true;
        return 0;
    }
    connection.sendError = error;
    if (error == WSAECONNRESET) {
        connection.peerReset = true;
        result = PeerReset;
    } else {
        result = FlushFailed;
    }
    return SOCKET_ERROR;
}

std::size_t writePlain(Connection& connection, std::string_view bytes, FlushResult& result) {
    result = Flushed;
    if (bytes.empty()) return 0;
    // A socket left blocking waits in send until it has room for every
    // byte offered; it gets one small piece per turn instead.
    std::size_t offered = connection.nonBlocking ? bytes.size() : std::min<std::size_t>(bytes.size(), BlockingSendChunk);
    int taken = sendOnce(connection, bytes.data(), offered, result);
    return taken == SOCKET_ERROR ? 0 : static_cast<std::size_t>(taken);
}

ReceiveResult readPlain(Connection& connection, char* into, std::size_t most, std::size_t& got) {
    int count = recv(connection.socket.handle, into, static_cast<int>(most), 0);
    if (count > 0) {
        got = static_cast<std::size_t>(count);
        return Received;
    }
    if (count == 0) return Closed;
    connection.lastError = WSAGetLastError();
    if (connection.lastError == WSAECONNRESET) return Reset;
    if (connection.lastError == WSAEWOULDBLOCK) return NothingWaiting;
    return Failed;
}

// What the session has encrypted goes out; false when the socket did not
// take all of it (or failed, with result saying so).
bool sendCiphertext(Connection& connection, FlushResult& result) {
    result = Flushed;
    TlsSession& session = *connection.tls;
    for (std::string_view ciphertext = pendingCiphertext(session); !ciphertext.empty();
         ciphertext = pendingCiphertext(session)) {
        std::size_t offered =
            connection.nonBlocking ? ciphertext.size() : std::min<std::size_t>(ciphertext.size(), BlockingSendChunk);
        int taken = sendOnce(connection, ciphertext.data(), offered, result);
        if (taken == SOCKET_ERROR) return false;
        consumeCiphertext(session, static_cast<std::size_t>(taken));
        if (static_cast<std::size_t>(taken) < offered || !connection.nonBlocking) {
            return pendingCiphertext(session).empty();
        }
    }
    return true;
}

// What was encrypted goes out first; then a chunk of the bytes offered,
// encrypted, once the one before has all gone out.
std::size_t writeTls(Connection& connection, std::string_view bytes, FlushResult& result) {
    if (!sendCiphertext(connection, result)) {
        if (result == Flushed) connection.socketFull = true;
        return 0;
    }
    if (bytes.empty() || !connection.tlsReady) return 0;
    const std::size_t chunk = std::min(bytes.size(), TlsWriteChunk);
    if (writePlaintext(*connection.tls, bytes.substr(0, chunk)) != TlsWritten) {
        result = SessionRefused;
        return 0;
    }
    if (!sendCiphertext(connection, result) && result == Flushed) connection.socketFull = true;
    return chunk;
}

// As a plain receive takes what has come, up to what is asked, the records
// the session holds are read until that much is full, so that a sender
// whose texts are records of their own is not held to one text a pass.
// Nothing more is taken from the socket for it.
TlsRead readRecords(Connection& connection, char* into, std::size_t most) {
    TlsSession& session = *connection.tls;
    TlsRead read = readPlaintext(session, into, most);
    while (read.result == TlsPlaintext && read.bytes < most && plaintextWaiting(session)) {
        const TlsRead more = readPlaintext(session, into + read.bytes, most - read.bytes);
        if (more.result == TlsPlaintext) {
            read.bytes += more.bytes;
            continue;
        }
        // The session says again how it ended at the next read.
        connection.endWaiting = more.result != TlsWantsCiphertext;
        break;
    }
    return read;
}

// The session is given what the socket has only once it has given out all
// it decrypted, so that it holds at most one receive's ciphertext and one
// record; the rest waits in the socket, where TCP holds it back.
ReceiveResult readTls(Connection& connection, char* into, std::size_t most, std::size_t& got) {
    TlsSession& session = *connection.tls;
    connection.endWaiting = false;
    if (!plaintextWaiting(session)) {
        char ciphertext[TlsReceiveSize];
        int count = recv(connection.socket.handle, ciphertext, TlsReceiveSize, 0);
        if (count > 0) {
            takeCiphertext(session, std::string_view(ciphertext, static_cast<std::size_t>(count)));
        } else if (count == 0) {
            endCiphertext(session);
        } else {
            connection.lastError = WSAGetLastError();
            if (connection.lastError == WSAECONNRESET) return connection.tlsReady ? Reset : HandshakeRefused;
            if (connection.lastError != WSAEWOULDBLOCK) return Failed;
        }
    }
    const TlsRead read = readRecords(connection, into, most);
    // The handshake's replies, a ticket or an alert: they go at once.
    FlushResult sent = Flushed;
    sendCiphertext(connection, sent);
    connection.replyFailed = sent == FlushFailed;
    connection.tlsReady = connection.tlsReady || read.handshakeDone;
    switch (read.result) {
    case TlsPlaintext:
        got = read.bytes;
        return Received;
    case TlsWantsCiphertext: return NothingWaiting;
    case TlsPeerClosed: return Closed;
    case TlsCutShort: return read.handshakeDone ? Closed : HandshakeRefused;
    case TlsFailed: break;
    }
    // A record that does not decrypt: the connection is broken.
    if (!read.handshakeDone) return HandshakeRefused;
    connection.brokenLayer = "TLS";
    return Broken;
}

bool overTls(const Connection& connection) {
    return connection.kind == ConnectionKind::Tls || connection.kind == ConnectionKind::TlsWebSocket;
}

// A client of a line's bytes: one piece a pass, cut at its first zero byte.
ReceiveResult receivePiece(Connection& connection, PieceQueue& pieces) {
    char buffer[ReceiveBufferSize];
    std::size_t got = 0;
    const bool wasReady = connection.tlsReady;
    const ReceiveResult result = readTransport(connection, buffer, ReceiveBufferSize, got);
    if (connection.kind == ConnectionKind::Tls && connection.tlsReady && !wasReady) {
        connection.joined = true;
        connection.joinedNow = true;
    }
    if (result == Received) addCutPiece(pieces, buffer, got);
    return result;
}

ReceiveResult receiveFromRoom(Connection& connection, PieceQueue& pieces) {
    const std::size_t before = pieceCount(pieces);
    takeRemotePieces(*connection.room, pieces, RemotePiecesPerPass);
    return pieceCount(pieces) > before ? Received : NothingWaiting;
}

// Says close_notify and offers it, once: the socket closes right after.
void sayTlsGoodbye(Connection& connection) {
    if (!connection.tlsReady || connection.peerReset) return;
    sayCloseNotify(*connection.tls);
    std::string_view ciphertext = pendingCiphertext(*connection.tls);
    if (!ciphertext.empty() && connection.nonBlocking) {
        send(connection.socket.handle, ciphertext.data(), static_cast<int>(ciphertext.size()), 0);
    }
}

}  // namespace

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void addCutPiece(PieceQueue& pieces, const char* bytes, std::size_t count) {
    const void* zero = std::memchr(bytes, '\0', count);
    std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : count;
    appendPiece(pieces, std::string_view(bytes, length));
}

ReceiveResult readTransport(Connection& connection, char* into, std::size_t most, std::size_t& got) {
    got = 0;
    return overTls(connection) ? readTls(connection, into, most, got) : readPlain(connection, into, most, got);
}

std::size_t writeTransport(Connection& connection, std::string_view bytes, FlushResult& result) {
    return overTls(connection) ? writeTls(connection, bytes, result) : writePlain(connection, bytes, result);
}

bool transportOutputWaiting(const Connection& connection) {
    return overTls(connection) && !pendingCiphertext(*connection.tls).empty();
}

bool transportInputWaiting(const Connection& connection) {
    return overTls(connection) && (connection.endWaiting || plaintextWaiting(*connection.tls));
}

int openConnection(Connection& connection, SOCKET connectedSocket) {
    connection.socket = OwnedSocket(connectedSocket);
    const SOCKET s = connection.socket.handle;
    u_long nonBlockingMode = 1;
    connection.lastResult = ioctlsocket(s, FIONBIO, &nonBlockingMode);
    connection.nonBlocking = connection.lastResult != SOCKET_ERROR;
    if (!connection.nonBlocking) connection.lastError = WSAGetLastError();
    // The relay already gathers the texts of a pass into one send; Nagle's
    // algorithm would only hold them back until the peer has acknowledged
    // the last ones. Without it, or without the bounded buffer, the client is
    // served all the same.
    setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(s, SOL_SOCKET, SO_SNDBUF, ClientSendBufferSize);
    return connection.lastResult;
}

bool startConnection(Connection& connection, const TlsCredentials& credentials) {
    if (overTls(connection)) {
        connection.joined = false;
        connection.tls = std::make_unique<TlsSession>();
        if (!openTlsSession(*connection.tls, credentials)) return false;
    }
    if (connection.kind == ConnectionKind::WebSocket || connection.kind == ConnectionKind::TlsWebSocket) {
        startWebSocket(connection);
    }
    return true;
}

Delivery deliveryOf(const Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return Delivery::Stream;
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket: return Delivery::WebSocketStream;
    case ConnectionKind::RoomLink: return Delivery::PieceByPiece;
    }
    return Delivery::Stream;
}

ReceiveResult takeInput(Connection& connection, PieceQueue& pieces) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return receivePiece(connection, pieces);
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket: return receiveWebSocket(connection, pieces);
    case ConnectionKind::RoomLink: return receiveFromRoom(connection, pieces);
    }
    return NothingWaiting;
}

bool inputWaiting(const Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return transportInputWaiting(connection);
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket: return webSocketInputWaiting(connection);
    case ConnectionKind::RoomLink: return remotePiecesWaiting(*connection.room);
    }
    return false;
}

std::size_t offerBytes(Connection& connection, std::string_view bytes, FlushResult& result) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return writeTransport(connection, bytes, result);
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket: return offerWebSocket(connection, bytes, result);
    case ConnectionKind::RoomLink:
        result = Flushed;
        queueForRoom(*connection.room, bytes);
        return bytes.size();
    }
    return 0;
}

bool outputWaiting(const Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return transportOutputWaiting(connection);
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket: return webSocketOutputWaiting(connection);
    case ConnectionKind::RoomLink: return false;
    }
    return false;
}

void closeConnection(Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::RoomLink: return;
    case ConnectionKind::Tls: sayTlsGoodbye(connection); return;
    case ConnectionKind::WebSocket:
    case ConnectionKind::TlsWebSocket:
        if (webSocketLingering(connection)) return;
        sayWebSocketGoodbye(connection);
        if (overTls(connection)) sayTlsGoodbye(connection);
        return;
    }
}

bool lingering(const Connection& connection) {
    return connection.webSocket && webSocketLingering(connection);
}

std::size_t bytesStillDue(const Connection& connection, std::string_view queued) {
    return connection.webSocket ? webSocketFrameRest(connection, queued) : 0;
}

const char* handshakeName(const Connection& connection) {
    return overTls(connection) && !connection.tlsReady ? "TLS" : "WebSocket";
}

std::string brokenLine(const Connection& connection) {
    return std::string(connection.brokenLayer) + " failed: ";
}

SteadyTime lastHeardFrom(const Connection& connection) {
    return connection.webSocket ? webSocketLastHeard(connection) : SteadyTime{};
}

bool pingsWhenQuiet(const Connection& connection) {
    return connection.webSocket != nullptr;
}

bool pingQuietPeer(Connection& connection) {
    return connection.webSocket && queueWebSocketPing(connection);
}

}  // namespace quorvel
