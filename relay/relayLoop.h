#pragma once
// A relay loop: one room of clients and the thread that serves it. It owns
// everything the room is made of: its clients and their lock, the watch over
// their sockets, the clients the accept loop hands over, the budget of their
// backlogs, the inbox of a link to other relays, its deadlines and what a
// pass keeps. main makes one and hands it to the relay thread and the accept
// loop; a test may make several.

#include "console/boundedLines.h"
#include "platform/watch.h"
#include "relay/admission.h"
#include "relay/backlog.h"
#include "relay/client.h"
#include "relay/counters.h"
#include "relay/deadlines.h"
#include "relay/passLog.h"
#include "relay/roomLink.h"
#include "relay/sendCrew.h"
#include "tls/tlsCredentials.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// The pause after every pass.
constexpr std::chrono::milliseconds RelayPause{1};

// Clients accepted since the relay last looked. Their lock is held only to
// add one or to take them all, never during a pass, so that accepting never
// waits for a pass.
struct Arrivals {
    std::mutex lock;
    std::vector<Client> waiting;   // guarded by lock
    std::vector<Client> takenIn;   // relay thread only: reused storage
    std::uint64_t acceptedCount = 0;  // guarded by clientListLock
};

// A pass with at least this many readers to serve shares their sends with
// the send threads, if there are any; a smaller one is served by the relay
// thread alone, so that a small room pays nothing for them: sharing gains
// latency from a few dozen readers on, but costs CPU for every delivery
// (docs/performance.md has the figures).
constexpr std::size_t SharedPassReaders = 128;

// What a thread that serves readers in a pass keeps: storage for a reader's
// texts gathered for one send, and what the relay thread does once the
// pass's sends are done (removals and changes to the watch are its own).
struct SendScratch {
    std::string gathered;
    std::uint64_t deliveries = 0;  // this pass's, counted in once it is done
    std::uint64_t bytesSent = 0;
    std::uint64_t dropped = 0;
    std::vector<Client*> resets;       // a send met a reset: they leave
    std::vector<Client*> watchChanges; // their backlog came to hold bytes, or none
};

// A failed receive is reported and tried again at the next event; after
// this many in a row the client leaves, so that a socket that keeps failing
// neither stays for good nor fills the console a line a pass.
constexpr int MostFailedReceives = 8;

// How long a client may take over its handshake (TLS, or a browser's opening
// handshake, or both) before it is let go.
constexpr std::chrono::seconds TlsHandshakeDeadline{10};

// A browser that has said nothing for this long is pinged, and one that
// then says nothing for as long again is let go: a page whose machine went
// to sleep or lost its network does not hold its place for good.
constexpr std::chrono::seconds QuietPeerAfter{30};

// The most TLS handshakes under way at once (--max-handshakes): each holds
// some tens of KiB, so that a flood of connections that never finish
// cannot take the server's memory; beyond it new TLS clients are refused.
constexpr int MostHandshakesDefault = 256;

// How long one pass works on handshakes at most: a flood of handshakes
// takes its turn, and the room's texts are served every pass. At least one
// handshake is served a pass; the others wait for the next.
constexpr std::chrono::microseconds HandshakeSharePerPass{2000};

// TLS for the clients (--tls-cert, --tls-key): the credentials their
// sessions are made from, on the relay thread only, and what reloads them
// (the platform's reload request asks, SIGHUP or on Windows a change of the
// files; the relay thread reloads at the start of its next pass).
struct RelayTls {
    TlsCredentials credentials;
    std::string certificateFile;
    std::string keyFile;
    std::atomic<bool> reloadAsked{false};
    // Handshakes counted in by the accept loop and not yet done or gone.
    std::atomic<int> underWay{0};
    std::size_t sessions = 0;  // clients with a session, relay thread only
    // The lines of handshakes that failed or took too long, bounded as
    // refusals are: TLS's, and browsers' opening handshakes apart.
    BoundedLines failureLines{"TLS handshake failures not shown: "};
    BoundedLines browserFailureLines{"WebSocket handshake failures not shown: "};
};

// A word to the operator when the room first grows past a size, written
// once, on standard error, from the relay thread: the server sets it where
// one thread's sends would lag so big a room. Without a size, never.
struct CrowdNote {
    std::size_t above = 0;  // 0: no note
    std::string line;
    bool said = false;      // relay thread only
};

// What one pass keeps: relay thread only, holding clientListLock.
struct PassScratch {
    std::uint64_t number = 0;        // of the pass under way
    std::vector<SocketEvent> events = std::vector<SocketEvent>(64);
    std::vector<Client*> ready;      // the clients this pass serves, in list order
    std::vector<Client*> flushDue;   // the clients with bytes to offer their socket
    std::vector<Client*> leaving;    // the clients this pass removes
    PassLog log;                     // the texts this pass received
    std::vector<Client*> readers;    // the readers this pass serves
    std::vector<SendScratch> senders = std::vector<SendScratch>(1);  // one for each thread that sends
    std::chrono::steady_clock::time_point now{};  // when the pass's sends began
    PieceQueue input;                // what one member's receive brought
    // Members whose input waits without a socket event (decrypted bytes,
    // the room's pieces), served next pass.
    std::vector<Client*> inputWaiting;
    std::vector<Client*> handshakesWaiting;  // beyond the last pass's share, served in this one
    std::chrono::steady_clock::duration handshakeTime{};  // this pass's work on handshakes
    std::size_t heldPeak = 0;        // the most the backlogs held since memory was last given back
    std::chrono::steady_clock::time_point lastShed{};
    bool shedLookDue = false;        // a look at the readers behind is on the deadlines
    bool unshownLinesDue = false;    // a count of handshake lines left out is on the deadlines
    bool secondLookDue = false;      // a second look at memory given back is on the deadlines
    std::size_t givenBackAt = 0;     // what was reckoned held when memory was last given back
};

struct RelayLoop {
    // Before the clients, whose backlogs count against it until the last.
    BacklogBudget backlogBudget;     // guarded by clientListLock
    // The clients, in the order they were accepted, and their lock: the
    // relay thread holds it for a whole pass.
    std::list<Client> clients;
    std::mutex clientListLock;

    Watch watch;
    Arrivals arrivals;
    ClientCounts* counts = nullptr;  // counted out as clients leave; none without limits
    RoomLink roomLink;               // where a link to other relays meets the room
    Client* roomMember = nullptr;    // the link as a member of the room; none without --cluster
    PassScratch pass;
    Deadlines deadlines;             // what is due without a socket event
    std::size_t framedReaders = 0;   // clients delivered WebSocket frames: the pass makes its frames for them
    RelayCounters counters;          // what it has done, for the metrics
    PassWaiters passWaiters;         // the metrics' health check
    RelayTls tls;
    SendCrew crew;                   // the send threads; none by default
    std::size_t sharedPassReaders = SharedPassReaders;  // from how many readers a pass is shared
    CrowdNote crowdNote;             // none by default

    // Makes the watch: after the sockets library has started.
    explicit RelayLoop(Multiplexer multiplexer = Multiplexer::Best);
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;
};

// Makes the link to other relays a member of the room, the first in its
// list, before the relay thread runs: its texts come from the room link's
// inbox and every local client's text goes to its outbox.
void joinRoomLink(RelayLoop& relay);

// Starts count send threads for the relay's passes (--send-threads), before
// the relay thread runs. False when they could not all be made.
bool startSendThreads(RelayLoop& relay, int count);

// The relay thread: passes over the clients that have something waiting,
// relays every text to every other client and drops those that have gone.
// Never returns.
void relayLoop(RelayLoop& relay);

// One turn of relayLoop: waits up to timeoutMilliseconds (-1: until something
// happens) for a client to have something waiting, then makes one pass
// holding clientListLock. Relay thread only.
void relayTurn(RelayLoop& relay, int timeoutMilliseconds);

}  // namespace quorvel
