#pragma once
// One member of the room: how it is reached (its connection: a client's
// socket, or the link to other relays), its address, the last text it sent,
// and the bytes on their way to it that its connection has not taken. A
// client's connection owns its socket: destroying the client closes it, and
// a moved-from client owns none.

#include "platform/endpoint.h"
#include "relay/backlog.h"
#include "relay/backlogRules.h"
#include "relay/connection.h"
#include "relay/counters.h"
#include "relay/deadlines.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

namespace quorvel {

struct RoomLink;

struct Client {
    Connection connection;
    Endpoint peerAddress;
    std::string lastMessage;  // the last piece received

    // What goes to it: the backlog, whether texts are being dropped for it
    // (one report line marks the start of the losses; the next loss after
    // the backlog has drained gives a line again), and what its connection
    // took from its backlog so far.
    Backlog backlog;
    bool losingTexts = false;
    std::uint64_t takenFromBacklog = 0;
    int failedReceives = 0;  // in a row

    // A TLS client among the handshakes under way, until its handshake is
    // done or it has gone.
    bool handshakeCounted = false;

    // What the relay pass keeps about the client: the relay thread's, but
    // for what a send thread of a pass notes of the reader it serves
    // (takenLately, lastTook), which the relay thread reads after the pass.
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
        // What its socket took from its backlog lately.
        TakenLately takenLately;
        // In its handshake (TLS, or a browser's opening handshake), or
        // lingering after the server's last word, its place free already.
        bool handshaking = false;
        bool lingering = false;
        // Its deadline in the relay's list, if it has one: its handshake's,
        // or a browser's next look at whether it is quiet.
        bool hasDeadline = false;
        DeadlineEntry deadline;
    } pass;

    // A client as accepted, its socket switched to non-blocking mode, Nagle's
    // algorithm off and its send buffer bounded; usable either way.
    Client(SOCKET connectedSocket, Endpoint address);
    // The link to other relays as a member of the room: its texts come from
    // the room link's inbox and go to its outbox.
    explicit Client(RoomLink& room);
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Takes what a pass takes from the member into pieces (its connection
    // cuts them), writes a line for each, as the console shows this member's
    // texts, and keeps the last in lastMessage. A TLS client's connect line
    // comes first, from the receive that completed its handshake, and it is
    // counted among counters' members before that line (without counters,
    // not counted). Writes the line of a failed receive; the ends of a client
    // are the relay's to say.
    ReceiveResult receive(PieceQueue& pieces, RelayCounters* counters = nullptr);

    // Bytes on their way to the client: its backlog, or what its connection
    // took and has not sent yet.
    bool hasOutput() const;

    // Queues a text for this client, whole: 0 when it is queued, to go out
    // when the backlog is next flushed; 1 when it is dropped because the
    // backlog would pass its limit or the rules for a reader that stands
    // so. When the queue is full but the socket is not known to be, the
    // socket is first offered what waits, once, since it may take it at once.
    int send(std::string_view text, const ReaderStanding& standing = {});

    // Offers the backlog to the connection; what it does not take stays, in
    // order, and the socket is then known to be full. A failure drops the
    // backlog.
    FlushResult flush();

    // Offers bytes that are not in the backlog (a pass's texts, straight from
    // where they are held) in one go; how many the connection took. What it
    // did not take is the caller's to keep; after a failure (result is not
    // Flushed) there is nothing to keep.
    std::size_t offer(std::string_view bytes, FlushResult& result);

    // The start of a run of losses gets one line; the next loss after the
    // backlog has drained gets one again.
    void noteLoss();
};

}  // namespace quorvel
