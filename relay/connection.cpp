#include "relay/connection.h"

#include "relay/roomLink.h"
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

// A piece as the pass takes it: the bytes up to the first zero byte.
void addCutPiece(PieceQueue& pieces, const char* bytes, std::size_t count) {
    const void* zero = std::memchr(bytes, '\0', count);
    std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : count;
    appendPiece(pieces, std::string_view(bytes, length));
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

std::size_t offerPlain(Connection& connection, std::string_view bytes, FlushResult& result) {
    result = Flushed;
    if (bytes.empty()) return 0;
    // A socket left blocking waits in send until it has room for every
    // byte offered; it gets one small piece per turn instead.
    std::size_t offered = connection.nonBlocking ? bytes.size() : std::min<std::size_t>(bytes.size(), BlockingSendChunk);
    int taken = sendOnce(connection, bytes.data(), offered, result);
    return taken == SOCKET_ERROR ? 0 : static_cast<std::size_t>(taken);
}

ReceiveResult receivePlain(Connection& connection, PieceQueue& pieces) {
    char buffer[ReceiveBufferSize];
    int count = recv(connection.socket.handle, buffer, ReceiveBufferSize, 0);
    if (count > 0) {
        addCutPiece(pieces, buffer, static_cast<std::size_t>(count));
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
std::size_t offerTls(Connection& connection, std::string_view bytes, FlushResult& result) {
    if (!sendCiphertext(connection, result)) {
        if (result == Flushed) connection.socketFull = true;
        return 0;
    }
    if (bytes.empty() || !connection.joined) return 0;
    const std::size_t chunk = std::min(bytes.size(), TlsWriteChunk);
    if (writePlaintext(*connection.tls, bytes.substr(0, chunk)) != TlsWritten) {
        result = SessionRefused;
        return 0;
    }
    if (!sendCiphertext(connection, result) && result == Flushed) connection.socketFull = true;
    return chunk;
}

// As a plain receive takes up to a piece's worth of what has come, the
// records the session holds are read into one piece until it is full, so
// that a sender whose texts are records of their own is not held to one
// text a pass. Nothing more is taken from the socket for it.
TlsRead readPiece(Connection& connection, char* buffer) {
    TlsSession& session = *connection.tls;
    TlsRead read = readPlaintext(session, buffer, ReceiveBufferSize);
    while (read.result == TlsPlaintext && read.bytes < ReceiveBufferSize && plaintextWaiting(session)) {
        const TlsRead more = readPlaintext(session, buffer + read.bytes, ReceiveBufferSize - read.bytes);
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
ReceiveResult receiveTls(Connection& connection, PieceQueue& pieces) {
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
            if (connection.lastError == WSAECONNRESET) return connection.joined ? Reset : TlsRefused;
            if (connection.lastError != WSAEWOULDBLOCK) return Failed;
        }
    }
    char buffer[ReceiveBufferSize];
    const TlsRead read = readPiece(connection, buffer);
    // The handshake's replies, a ticket or an alert: they go at once.
    FlushResult sent = Flushed;
    sendCiphertext(connection, sent);
    connection.replyFailed = sent == FlushFailed;
    if (read.handshakeDone && !connection.joined) {
        connection.joined = true;
        connection.joinedNow = true;
    }
    switch (read.result) {
    case TlsPlaintext:
        addCutPiece(pieces, buffer, read.bytes);
        return Received;
    case TlsWantsCiphertext: return NothingWaiting;
    case TlsPeerClosed: return Closed;
    case TlsCutShort: return read.handshakeDone ? Closed : TlsRefused;
    case TlsFailed: break;
    }
    // A record that does not decrypt: the connection is broken.
    return read.handshakeDone ? TlsBroken : TlsRefused;
}

ReceiveResult receiveFromRoom(Connection& connection, PieceQueue& pieces) {
    const std::size_t before = pieceCount(pieces);
    takeRemotePieces(*connection.room, pieces, RemotePiecesPerPass);
    return pieceCount(pieces) > before ? Received : NothingWaiting;
}

}  // namespace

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
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::RoomLink: return true;
    case ConnectionKind::Tls:
        connection.joined = false;
        connection.tls = std::make_unique<TlsSession>();
        return openTlsSession(*connection.tls, credentials);
    }
    return false;
}

Delivery deliveryOf(const Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain:
    case ConnectionKind::Tls: return Delivery::Stream;
    case ConnectionKind::RoomLink: return Delivery::PieceByPiece;
    }
    return Delivery::Stream;
}

ReceiveResult takeInput(Connection& connection, PieceQueue& pieces) {
    switch (connection.kind) {
    case ConnectionKind::Plain: return receivePlain(connection, pieces);
    case ConnectionKind::Tls: return receiveTls(connection, pieces);
    case ConnectionKind::RoomLink: return receiveFromRoom(connection, pieces);
    }
    return NothingWaiting;
}

bool inputWaiting(const Connection& connection) {
    switch (connection.kind) {
    case ConnectionKind::Plain: return false;
    case ConnectionKind::Tls: return connection.endWaiting || plaintextWaiting(*connection.tls);
    case ConnectionKind::RoomLink: return remotePiecesWaiting(*connection.room);
    }
    return false;
}

std::size_t offerBytes(Connection& connection, std::string_view bytes, FlushResult& result) {
    switch (connection.kind) {
    case ConnectionKind::Plain: return offerPlain(connection, bytes, result);
    case ConnectionKind::Tls: return offerTls(connection, bytes, result);
    case ConnectionKind::RoomLink:
        result = Flushed;
        queueForRoom(*connection.room, bytes);
        return bytes.size();
    }
    return 0;
}

bool outputWaiting(const Connection& connection) {
    return connection.kind == ConnectionKind::Tls && !pendingCiphertext(*connection.tls).empty();
}

void closeConnection(Connection& connection) {
    if (connection.kind != ConnectionKind::Tls || !connection.joined || connection.peerReset) return;
    // Said once, and offered once: the socket is closed right after.
    sayCloseNotify(*connection.tls);
    std::string_view ciphertext = pendingCiphertext(*connection.tls);
    if (!ciphertext.empty() && connection.nonBlocking) {
        send(connection.socket.handle, ciphertext.data(), static_cast<int>(ciphertext.size()), 0);
    }
}

}  // namespace quorvel
