#include "relay/client.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "console/textLine.h"

#include <algorithm>
#include <cstring>

namespace quorvel {
namespace {

// What the kernel may hold for one client: enough that chat and bursts to a
// reader that keeps up flow at full speed, little enough that a stuck reader's
// socket does not hold megabytes (Linux grows an unset buffer to 4 MiB).
constexpr int ClientSendBufferSize = 16 * 1024;

// The socket's send, under a name that Client::send does not hide.
int sendBytes(SOCKET s, const char* bytes, int length) {
    return send(s, bytes, length, 0);
}

void setIntOption(SOCKET s, int level, int name, int value) {
    setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

Client::Client(SOCKET connectedSocket, Endpoint address) : clientSocket(connectedSocket), peerAddress(address) {
    const SOCKET s = clientSocket.handle;
    u_long nonBlockingMode = 1;
    lastResult = ioctlsocket(s, FIONBIO, &nonBlockingMode);
    nonBlocking = lastResult != SOCKET_ERROR;
    if (!nonBlocking) {
        lastError = WSAGetLastError();
        writeErrorLine("ioctlsocket failed with error: ", lastError);
    }
    // The relay already gathers the texts of a pass into one send; Nagle's
    // algorithm would only hold them back until the peer has acknowledged
    // the last ones. Without it, or without the bounded buffer, the client is
    // served all the same.
    setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(s, SOL_SOCKET, SO_SNDBUF, ClientSendBufferSize);
}

Client::Client(ClientKind memberKind) : kind(memberKind), nonBlocking(true) {}

ReceiveResult Client::takeText(const char* bytes, std::size_t count) {
    const void* zero = std::memchr(bytes, '\0', count);
    std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : count;
    lastMessage.assign(bytes, length);
    writeClientTextLine(lastMessage, peerAddress);
    return Received;
}

ReceiveResult Client::receive() {
    if (tls) return receiveTls();
    char buffer[ReceiveBufferSize];
    int count = recv(clientSocket.handle, buffer, ReceiveBufferSize, 0);
    if (count > 0) return takeText(buffer, static_cast<std::size_t>(count));
    if (count == 0) return Closed;
    lastError = WSAGetLastError();
    if (lastError == WSAECONNRESET) return Reset;
    if (lastError == WSAEWOULDBLOCK) return NothingWaiting;
    writeErrorLine("Recv failed with error: ", lastError);
    return Failed;
}

// The session is given what the socket has only once it has given out all
// it decrypted, so that it holds at most one receive's ciphertext and one
// record; the rest waits in the socket, where TCP holds it back.
ReceiveResult Client::receiveTls() {
    TlsSession& session = *tls;
    tlsEndWaiting = false;
    if (!plaintextWaiting(session)) {
        char ciphertext[TlsReceiveSize];
        int count = recv(clientSocket.handle, ciphertext, TlsReceiveSize, 0);
        if (count > 0) {
            takeCiphertext(session, std::string_view(ciphertext, static_cast<std::size_t>(count)));
        } else if (count == 0) {
            endCiphertext(session);
        } else {
            lastError = WSAGetLastError();
            if (lastError == WSAECONNRESET) return inRoom ? Reset : TlsRefused;
            if (lastError != WSAEWOULDBLOCK) {
                writeErrorLine("Recv failed with error: ", lastError);
                return Failed;
            }
        }
    }
    char buffer[ReceiveBufferSize];
    const TlsRead read = readPiece(buffer);
    // The handshake's replies, a ticket or an alert: they go at once.
    FlushResult sent = Flushed;
    sendCiphertext(sent);
    if (read.handshakeDone && !inRoom) {
        inRoom = true;
        joinedNow = true;
        writeReportLine({"Client connected: ", peerText(peerAddress)});
    }
    switch (read.result) {
    case TlsPlaintext: return takeText(buffer, read.bytes);
    case TlsWantsCiphertext: return NothingWaiting;
    case TlsPeerClosed: return Closed;
    case TlsCutShort: return read.handshakeDone ? Closed : TlsRefused;
    case TlsFailed: break;
    }
    // A record that does not decrypt: the connection is broken.
    return read.handshakeDone ? TlsBroken : TlsRefused;
}

// As a plain receive takes up to a piece's worth of what has come, the
// records the session holds are read into one piece until it is full, so
// that a sender whose texts are records of their own is not held to one
// text a pass. Nothing more is taken from the socket for it.
TlsRead Client::readPiece(char* buffer) {
    TlsSession& session = *tls;
    TlsRead read = readPlaintext(session, buffer, ReceiveBufferSize);
    while (read.result == TlsPlaintext && read.bytes < ReceiveBufferSize && plaintextWaiting(session)) {
        const TlsRead more = readPlaintext(session, buffer + read.bytes, ReceiveBufferSize - read.bytes);
        if (more.result == TlsPlaintext) {
            read.bytes += more.bytes;
            continue;
        }
        // The session says again how it ended at the next read.
        tlsEndWaiting = more.result != TlsWantsCiphertext;
        break;
    }
    return read;
}

bool Client::hasOutput() const {
    return backlog.size() > 0 || (tls && !pendingCiphertext(*tls).empty());
}

bool Client::inputWaiting() const {
    return tls && (tlsEndWaiting || plaintextWaiting(*tls));
}

int Client::send(std::string_view text, const ReaderStanding& standing) {
    if (text.empty()) return 0;
    bool takes = makeRoom(backlog, text.size(), standing);
    if (!takes && nonBlocking && !socketFull && backlog.size() > 0) {
        flush();
        takes = makeRoom(backlog, text.size(), standing);
    }
    if (!takes) {
        noteLoss();
        return 1;
    }
    appendToBacklog(backlog, text);
    return 0;
}

void Client::noteLoss() {
    if (!losingTexts) writeErrorLine("Send failed with error: ", WSAEWOULDBLOCK);
    losingTexts = true;
}

int Client::sendOnce(const char* bytes, std::size_t length, FlushResult& result) {
    result = Flushed;
    int taken = sendBytes(clientSocket.handle, bytes, static_cast<int>(length));
    lastResult = taken;
    if (taken != SOCKET_ERROR) {
        bytesTaken += static_cast<std::uint64_t>(taken);
        if (static_cast<std::size_t>(taken) < length) socketFull = true;
        return taken;
    }
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
        socketFull = true;
        return 0;
    }
    if (error == WSAECONNRESET) {
        peerReset = true;
        result = PeerReset;
        return SOCKET_ERROR;
    }
    writeErrorLine("Send failed with error: ", error);
    result = FlushFailed;
    return SOCKET_ERROR;
}

bool Client::sendCiphertext(FlushResult& result) {
    result = Flushed;
    for (std::string_view ciphertext = pendingCiphertext(*tls); !ciphertext.empty();
         ciphertext = pendingCiphertext(*tls)) {
        std::size_t offered = nonBlocking ? ciphertext.size() : std::min<std::size_t>(ciphertext.size(), BlockingSendChunk);
        int taken = sendOnce(ciphertext.data(), offered, result);
        if (taken == SOCKET_ERROR) return false;
        consumeCiphertext(*tls, static_cast<std::size_t>(taken));
        if (static_cast<std::size_t>(taken) < offered || !nonBlocking) return pendingCiphertext(*tls).empty();
    }
    return true;
}

// What was encrypted goes out first; then the backlog, a chunk at a time,
// each once the one before has all gone out. A socket left blocking gets
// one small piece a turn, as a plain one does.
FlushResult Client::flushTls() {
    FlushResult result = Flushed;
    for (;;) {
        bool allSent = sendCiphertext(result);
        if (result != Flushed) {
            emptyBacklog(backlog);
            return result;
        }
        if (!allSent) {
            socketFull = true;
            return Flushed;
        }
        if (backlog.size() == 0 || !inRoom) break;
        const std::size_t chunk = std::min(backlog.size(), TlsWriteChunk);
        if (writePlaintext(*tls, std::string_view(backlog.data(), chunk)) != TlsWritten) {
            emptyBacklog(backlog);
            return FlushFailed;
        }
        consumeBacklog(backlog, chunk);
        takenFromBacklog += chunk;
        if (!nonBlocking) break;
    }
    socketFull = hasOutput();
    if (!socketFull) losingTexts = false;
    return Flushed;
}

FlushResult Client::flush() {
    if (tls) return flushTls();
    // A socket left blocking waits in send until it has room for every byte
    // offered; it gets one small piece per turn instead.
    const std::size_t most = nonBlocking ? SendBacklogLimit : BlockingSendChunk;
    FlushResult result = Flushed;
    while (backlog.size() > 0) {
        std::size_t offered = std::min(backlog.size(), most);
        int taken = sendOnce(backlog.data(), offered, result);
        if (taken == SOCKET_ERROR) {
            emptyBacklog(backlog);
            return result;
        }
        consumeBacklog(backlog, static_cast<std::size_t>(taken));
        takenFromBacklog += static_cast<std::uint64_t>(taken);
        // The socket is full, or a blocking one has had its piece: the rest
        // waits until it says it takes more.
        if (static_cast<std::size_t>(taken) < offered || !nonBlocking) break;
    }
    socketFull = backlog.size() > 0;
    // Drained: the client is served again, and its next loss is news.
    if (!socketFull) losingTexts = false;
    return Flushed;
}

std::size_t Client::offer(std::string_view bytes, FlushResult& result) {
    result = Flushed;
    if (bytes.empty()) return 0;
    int taken = sendOnce(bytes.data(), bytes.size(), result);
    if (taken == SOCKET_ERROR) return 0;
    if (static_cast<std::size_t>(taken) == bytes.size()) losingTexts = false;
    return static_cast<std::size_t>(taken);
}

}  // namespace quorvel
