#pragma once
// One connected client: its socket and address, the results of the latest
// calls on it, the last text it sent, and the bytes on their way to it. The
// client owns its socket: destroying the client closes it, and a moved-from
// client owns none.

#include "platform/endpoint.h"
#include "platform/ownedSocket.h"
#include "platform/sockets.h"
#include "relay/backlog.h"
#include "tls/tlsSession.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// What a receive came to. The ends of a client (Closed, Reset, TlsRefused,
// TlsBroken) are not reported by the receive: the relay writes their lines
// once the client's place is free.
enum ReceiveResult {
    Received = 0,
    Failed = 1,      // reported
    Closed = 2,
    Reset = 3,
    NothingWaiting = 4,
    TlsRefused = 5,  // a TLS client's handshake failed
    TlsBroken = 6,   // a record of a TLS client's session did not decrypt
};

// What offering the backlog to the socket came to.
enum FlushResult {
    Flushed = 0,     // the socket took everything, or what it had room for
    FlushFailed = 1, // reported; the backlog is dropped
    PeerReset = 3,   // the peer reset the connection; the relay reports it
};

constexpr int ReceiveBufferSize = 512;

// What a member of the room is. A client on a socket (TCP, or TLS over it),
// or the link to other relays of the room, whose texts come from and go to
// its RoomLink instead of a socket (relay/roomLink.h).
enum class ClientKind { Socket, RoomLink };

// What a client whose socket could not be made non-blocking is offered at
// once, when its socket says it takes more: little enough that the send
// cannot wait, so that the pass never waits for it.
constexpr int BlockingSendChunk = 512;

// What a TLS client's receive takes from its socket at once: a record of up
// to 16 KiB and its header, so that one receive can make one record whole.
constexpr int TlsReceiveSize = 16 * 1024 + 512;

// How much of a TLS client's backlog is encrypted at once, once what was
// encrypted before has all gone out: so that what waits for a slow reader
// waits in its backlog, under the backlog's limits, and the session holds at
// most this much ciphertext and its records' overhead.
constexpr std::size_t TlsWriteChunk = 16 * 1024;

struct Client {
    ClientKind kind = ClientKind::Socket;

    // The connection as accepted, and what the latest calls on it left.
    OwnedSocket clientSocket;
    Endpoint peerAddress;
    std::int32_t lastResult = 0;
    std::int32_t lastError = 0;
    std::string lastMessage;

    // What the client's socket is, and what goes to it: the backlog, whether
    // the socket had no room for it when last offered (then it is offered
    // nothing more until it says it takes more), whether texts are being
    // dropped for it (one report line marks the start of the losses; the
    // next loss after the backlog has drained gives a line again), and
    // whether a send met a reset (the relay reports it and removes the client).
    bool nonBlocking = false;
    Backlog backlog;
    bool socketFull = false;
    bool losingTexts = false;
    bool peerReset = false;
    std::uint64_t bytesTaken = 0;        // all the socket has taken so far
    std::uint64_t takenFromBacklog = 0;  // of which while the client was behind

    // A TLS client (accepted with TLS asked for): its session, which the
    // relay opens when it takes the client in. Until its handshake is done
    // the client is not in the room: it gets no texts, and its connect line
    // waits for the handshake. None for a client of plain TCP.
    bool wantsTls = false;
    bool handshakeCounted = false;  // among the handshakes under way, until done or gone
    std::unique_ptr<TlsSession> tls;
    bool inRoom = true;
    bool joinedNow = false;  // its handshake completed in the last receive
    // The session ended (closed, cut short, failed) after the plaintext the
    // last receive gave: the next receive says so, without a socket event.
    bool tlsEndWaiting = false;

    // What the relay pass keeps about the client. Only the relay thread
    // touches these, holding clientListLock.
    struct PassMarks {
        std::list<Client>::iterator place;  // for removal without a search
        std::uint64_t acceptOrder = 0;      // by which a pass takes the ready
        bool watched = false;
        bool watchingSends = false;         // the watch reports room in its socket
        bool readable = false;              // this pass: the socket has something
        bool writable = false;              // this pass: the socket takes more
        bool flushDue = false;              // this pass: it is among those to flush
        bool gone = false;                  // this pass: removed at its end
        // Taken in during the pass numbered so: only the pass's texts from
        // firstPiece on are its own to get.
        std::uint64_t joinedInPass = 0;
        std::size_t firstPiece = 0;
        // When its socket last took bytes: one that has taken nothing for a
        // while gives way when memory is short.
        std::chrono::steady_clock::time_point lastTook{};
        // What its socket took from its backlog lately: in the window that
        // began at windowStart, and in the one before (see ShedAfter); and at
        // its last delivery, however long ago a slow pass made that.
        std::chrono::steady_clock::time_point windowStart{};
        std::uint64_t takenAtWindowStart = 0;
        std::uint64_t takenInLastWindow = 0;
        std::uint64_t takenAtLastDelivery = 0;
        // A TLS client in its handshake: where it stands among those, and
        // when its handshake has taken too long.
        bool handshaking = false;
        std::list<Client*>::iterator handshakePlace;
        std::chrono::steady_clock::time_point handshakeDeadline{};
    } pass;

    // Switches the socket to non-blocking mode, Nagle's algorithm off and
    // its send buffer to a bounded size; the client is usable either way.
    Client(SOCKET connectedSocket, Endpoint address);
    // A member of the room that is no socket: the link to other relays.
    explicit Client(ClientKind memberKind);
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Takes at most one piece of up to ReceiveBufferSize bytes, cut at its
    // first zero byte, writes it as a report line and keeps it in lastMessage.
    // A TLS client's piece is of the bytes its session decrypts; the receive
    // that completes its handshake writes its connect line first.
    ReceiveResult receive();

    // Bytes on their way to the client: its backlog, or a TLS client's
    // ciphertext not yet taken by its socket.
    bool hasOutput() const;

    // A TLS client's session holds what it decrypted and not yet gave out:
    // the client has a piece to receive without its socket saying so.
    bool inputWaiting() const;

    // Queues a text for this client, whole: 0 when it is queued, to go out
    // when the backlog is next flushed; 1 when it is dropped because the
    // backlog would pass its limit or its budget's rules for a client that
    // stands so. When the queue is full but the socket is not known to be,
    // the socket is first offered what waits, once, since it may take it at
    // once.
    int send(std::string_view text, const ReaderStanding& standing = {});

    // Offers the backlog to the socket; what it does not take stays, in
    // order, and the socket is then known to be full.
    FlushResult flush();

    // Offers bytes that are not in the backlog (a pass's texts, straight from
    // where they are held) in one send; how many the socket took. What it
    // did not take is the caller's to keep; after a failure (result is not
    // Flushed) there is nothing to keep.
    std::size_t offer(std::string_view bytes, FlushResult& result);

    // The start of a run of losses gets one line; the next loss after the
    // backlog has drained gets one again.
    void noteLoss();

private:
    // One send, and what it came to: the bytes taken, 0 when the socket had
    // no room, SOCKET_ERROR after a failure it has reported.
    int sendOnce(const char* bytes, std::size_t length, FlushResult& result);

    ReceiveResult takeText(const char* bytes, std::size_t count);
    ReceiveResult receiveTls();
    TlsRead readPiece(char* buffer);
    // What the session has encrypted goes out; false when the socket did not
    // take all of it (or failed, with result saying so).
    bool sendCiphertext(FlushResult& result);
    FlushResult flushTls();
};

}  // namespace quorvel
