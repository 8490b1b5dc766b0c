#include "relay/client.h"

#include "console/reportLine.h"

#include <cstring>

namespace quorvel {
namespace {

// A drained backlog keeps its storage up to this size, so that steady
// chatter does not allocate; a larger one is given back, so that a burst does
// not stay in memory for every client it touched.
constexpr std::size_t KeptBacklogCapacity = 16 * 1024;

// The socket's send, under a name that Client::send does not hide.
int sendBytes(SOCKET s, const char* bytes, int length) {
    return send(s, bytes, length, 0);
}

void emptyBacklog(Client& client) {
    client.backlogStart = 0;
    if (client.backlog.capacity() > KeptBacklogCapacity) std::string().swap(client.backlog);
    else client.backlog.clear();
}

}  // namespace

Client::Client(SOCKET connectedSocket, sockaddr_in address) : clientSocket(connectedSocket), peerAddress(address) {
    u_long nonBlockingMode = 1;
    lastResult = ioctlsocket(clientSocket, FIONBIO, &nonBlockingMode);
    nonBlocking = lastResult != SOCKET_ERROR;
    if (!nonBlocking) {
        lastError = WSAGetLastError();
        writeErrorLine("ioctlsocket failed with error: ", lastError);
    }
    // The relay already gathers the texts of a pass into one send; Nagle's
    // algorithm would only hold them back until the peer has acknowledged
    // the last ones. Without it the client is served all the same, only later.
    int noDelay = 1;
    setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
}

ReceiveResult Client::receive() {
    char buffer[ReceiveBufferSize];
    int count = recv(clientSocket, buffer, ReceiveBufferSize, 0);
    if (count > 0) {
        const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(count));
        std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer)
                                             : static_cast<std::size_t>(count);
        lastMessage.assign(buffer, length);
        writeTextLine(lastMessage);
        return Received;
    }
    if (count == 0) return Closed;
    lastError = WSAGetLastError();
    if (lastError == WSAECONNRESET) {
        writeReportLine({"Connection hardly closed"});
        return Reset;
    }
    if (lastError == WSAEWOULDBLOCK) return NothingWaiting;
    writeErrorLine("Recv failed with error: ", lastError);
    return Failed;
}

int Client::send(std::string_view text) {
    if (text.empty()) return 0;
    // The socket may make room at once; a client left blocking is only
    // offered bytes once its socket is known to take them.
    if (backlogSize() + text.size() > SendBacklogLimit && nonBlocking) flush();
    if (backlogSize() + text.size() > SendBacklogLimit) {
        writeErrorLine("Send failed with error: ", WSAEWOULDBLOCK);
        return 1;
    }
    if (backlogStart > 0 && backlogStart >= backlog.size() / 2) {
        backlog.erase(0, backlogStart);
        backlogStart = 0;
    }
    backlog.append(text);
    return 0;
}

int Client::flush() {
    while (backlogSize() > 0) {
        int offered = static_cast<int>(backlogSize());
        int taken = sendBytes(clientSocket, backlog.data() + backlogStart, offered);
        lastResult = taken;
        if (taken == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) return 0;
            writeErrorLine("Send failed with error: ", error);
            emptyBacklog(*this);
            return 1;
        }
        backlogStart += static_cast<std::size_t>(taken);
        if (taken < offered) return 0;  // the socket is full; the rest waits for room
    }
    emptyBacklog(*this);
    return 0;
}

}  // namespace quorvel
