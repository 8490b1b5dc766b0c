#pragma once
// One connected client: its socket and address, the results of the latest
// calls on it, the last text it sent, and the bytes on their way to it.

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

namespace quorvel {

enum ReceiveResult {
    Received = 0,
    Failed = 1,
    Closed = 2,
    Reset = 3,
    NothingWaiting = 4,
};

constexpr int ReceiveBufferSize = 512;

// The most that may wait here for a client that does not read. A text that
// would go past it is dropped for that client, whole, so that one stuck reader
// costs neither memory without end nor the others their texts.
constexpr std::size_t SendBacklogLimit = std::size_t{1} << 20;

struct Client {
    SOCKET clientSocket;
    sockaddr_in peerAddress;
    std::int32_t lastResult = 0;
    std::int32_t lastError = 0;
    std::string lastMessage;

    // Bytes accepted for this client that its socket has not taken yet, in
    // order, from backlogStart on.
    std::string backlog;
    std::size_t backlogStart = 0;

    // The relay's bookkeeping: the client's place in the list, for removal
    // without a search; the order of acceptance, by which a pass takes the
    // clients that are ready; and what the relay knows of the socket.
    std::list<Client>::iterator place;
    std::uint64_t acceptOrder = 0;
    bool nonBlocking = false;
    bool watched = false;
    bool watchingSends = false;
    bool readable = false;
    bool writable = false;
    bool flushDue = false;
    bool gone = false;

    // Switches the socket to non-blocking mode and Nagle's algorithm off;
    // the client is usable either way.
    Client(SOCKET connectedSocket, sockaddr_in address);
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Takes at most one piece of up to ReceiveBufferSize bytes, cut at its
    // first zero byte, writes it as a report line and keeps it in lastMessage.
    ReceiveResult receive();

    // Accepts a text for this client, whole: 0 when it is queued; 1 when it is
    // dropped because the backlog would grow past SendBacklogLimit. The bytes
    // go out on the next flush.
    int send(std::string_view text);

    // Offers the backlog to the socket; what it does not take stays, in
    // order. 1 when the socket failed with an error other than being full: the
    // failure is reported and the backlog dropped.
    int flush();

    std::size_t backlogSize() const { return backlog.size() - backlogStart; }
};

}  // namespace quorvel
