#include "relay/relayLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "console/textLine.h"
#include "platform/process.h"
#include "relay/clientList.h"
#include "relay/delivery.h"

#include <algorithm>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Memory freed by backlogs goes back to the system once this much has been
// freed since the last time and at least half of what they held is gone: a
// drained burst or departed stuck readers, not the ebb and flow of chat.
constexpr std::size_t ReleaseAfterFreeing = std::size_t{4} << 20;

// What a TLS session is reckoned to hold, as far as giving memory back goes:
// an idle one holds less, one in its handshake more.
constexpr std::size_t TlsSessionReckoned = 32 * 1024;

void markReady(PassScratch& pass, Client& client, bool readable, bool writable) {
    Client::PassMarks& marks = client.pass;
    if (!marks.readable && !marks.writable) pass.ready.push_back(&client);
    marks.readable = marks.readable || readable;
    marks.writable = marks.writable || writable;
}

// Also a client watched for sending with nothing left to send: its flush
// ends the watch, which would otherwise wake every wait.
void markFlushDue(PassScratch& pass, Client& client) {
    if (client.pass.flushDue || (!client.hasOutput() && !client.pass.watchingSends)) return;
    client.pass.flushDue = true;
    pass.flushDue.push_back(&client);
}

// The handshake is over, one way or the other: it no longer counts among
// those under way, and has no deadline.
void endHandshake(RelayLoop& relay, Client& client) {
    if (client.pass.handshaking) {
        relay.tls.handshaking.erase(client.pass.handshakePlace);
        client.pass.handshaking = false;
    }
    if (client.handshakeCounted) {
        client.handshakeCounted = false;
        --relay.tls.underWay;
    }
}

// A client leaves at most once: whatever path saw its end first (its own
// receive, or a send of another client's text that met a reset), it is
// removed once, at the end of the pass, and nothing more is done to it. Its
// place among the limits is free at once, before the line that says it has
// gone, so that a client that comes after that line finds the place free.
// False when it had left already: its line is out.
bool leave(RelayLoop& relay, Client& client) {
    if (client.pass.gone) return false;
    client.pass.gone = true;
    relay.pass.leaving.push_back(&client);
    endHandshake(relay, client);
    if (relay.counts != nullptr && client.kind == ClientKind::Socket) releaseClient(*relay.counts, client.peerAddress);
    return true;
}

// A reset, seen by a receive or by a send: before its handshake was done, a
// TLS client's reset is a failed handshake.
void leaveReset(RelayLoop& relay, Client& client) {
    if (!leave(relay, client)) return;
    if (client.inRoom) writeResetLine(client.peerAddress);
    else writeBoundedLine(relay.tls.failureLines, "TLS handshake failed: ", client.peerAddress, steadyNow());
}

// A client whose socket the watch refuses could never be served: it is
// reported and leaves.
bool watch(RelayLoop& relay, Client& client) {
    int refused = watchSocket(relay.watch, client.clientSocket.handle, &client);
    if (refused == 0) {
        client.pass.watched = true;
        return true;
    }
    if (leave(relay, client)) writeErrorLine("Watch failed with error: ", refused);
    return false;
}

void watchSends(RelayLoop& relay, Client& client, bool wanted) {
    int refused = watchForSending(relay.watch, client.clientSocket.handle, &client, wanted);
    if (refused == 0) {
        client.pass.watchingSends = wanted;
        return;
    }
    if (leave(relay, client)) writeErrorLine("Watch failed with error: ", refused);
}

// A TLS client's session is made on the relay thread, which alone touches
// the credentials (they may be reloaded); its handshake has a deadline.
bool openTls(RelayLoop& relay, Client& client) {
    client.tls = std::make_unique<TlsSession>();
    ++relay.tls.sessions;
    client.inRoom = false;
    if (!openTlsSession(*client.tls, relay.tls.credentials)) {
        leaveReset(relay, client);
        return false;
    }
    client.pass.handshaking = true;
    client.pass.handshakeDeadline = steadyNow() + TlsHandshakeDeadline;
    client.pass.handshakePlace = relay.tls.handshaking.insert(relay.tls.handshaking.end(), &client);
    return true;
}

// The certificate and key read again (SIGHUP, or a change of the files on
// Windows): new handshakes use them; files that do not load leave the ones
// in use as they are.
void reloadTls(RelayTls& tls) {
    if (!tls.credentials.loaded()) return;
    std::string reason;
    if (loadTlsCredentials(tls.credentials, tls.certificateFile, tls.keyFile, reason)) {
        writeReportLine({"TLS certificate reloaded"});
    } else {
        writeReportLine({"TLS certificate not reloaded: ", reason});
    }
}

// A wait ends no later than the first handshake's deadline, or the count of
// handshake lines not shown.
int untilFirstDeadline(const RelayLoop& relay, int timeoutMilliseconds) {
    Clock::time_point first = unshownCountDue(relay.tls.failureLines);
    if (!relay.tls.handshaking.empty()) first = std::min(first, relay.tls.handshaking.front()->pass.handshakeDeadline);
    if (first == Clock::time_point::max()) return timeoutMilliseconds;
    auto left = first - steadyNow();
    long long milliseconds = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (timeoutMilliseconds >= 0 && timeoutMilliseconds < milliseconds) return timeoutMilliseconds;
    return static_cast<int>(std::min<long long>(milliseconds, 60000));
}

// TLS clients whose handshake has not completed in time are let go.
void expireHandshakes(RelayLoop& relay, Clock::time_point now) {
    std::list<Client*>& handshaking = relay.tls.handshaking;
    while (!handshaking.empty() && handshaking.front()->pass.handshakeDeadline <= now) {
        Client& client = *handshaking.front();
        endHandshake(relay, client);
        if (leave(relay, client)) {
            writeBoundedLine(relay.tls.failureLines, "TLS handshake took too long: ", client.peerAddress, now);
        }
    }
}

// Newcomers join the room at one point of a pass, its start, and their
// connect lines are written there, before any text of the pass: so a client
// gets exactly the texts that the console shows after its connect line. A
// TLS client joins once its handshake is done, and its receive writes its
// line then. One taken in is served in that pass, since bytes it sent before
// it was watched raise no event before the next wait; one left blocking only
// once its socket says it has something, so that it never holds up a pass.
void takeInNewClients(RelayLoop& relay) {
    PassScratch& pass = relay.pass;
    for (auto it = takeInArrivals(relay); it != relay.clients.end(); ++it) {
        Client& client = *it;
        client.pass.joinedInPass = pass.number;
        client.pass.firstPiece = pass.log.pieces.size();
        client.pass.lastTook = steadyNow();
        if (client.wantsTls && !openTls(relay, client)) continue;
        if (!client.wantsTls) writeReportLine({"Client connected: ", peerText(client.peerAddress)});
        if (!watch(relay, client)) continue;
        if (client.nonBlocking) markReady(pass, client, true, false);
    }
}

void collectReady(RelayLoop& relay, int eventCount) {
    PassScratch& pass = relay.pass;
    takeInNewClients(relay);
    // TLS clients whose sessions hold decrypted bytes, and the room's link
    // with pieces in its inbox: served with no event of a socket.
    for (Client* client : pass.inputWaiting) markReady(pass, *client, true, false);
    pass.inputWaiting.clear();
    for (Client* client : pass.handshakesWaiting) markReady(pass, *client, true, false);
    pass.handshakesWaiting.clear();
    if (relay.roomMember != nullptr && remotePiecesWaiting(relay.roomLink)) {
        markReady(pass, *relay.roomMember, true, false);
    }
    for (int i = 0; i < eventCount; ++i) {
        const SocketEvent& event = pass.events[static_cast<std::size_t>(i)];
        markReady(pass, *static_cast<Client*>(event.key), event.readable, event.writable);
    }
    std::sort(pass.ready.begin(), pass.ready.end(),
              [](const Client* a, const Client* b) { return a->pass.acceptOrder < b->pass.acceptOrder; });
}

// Once the room's clients, the link to other relays aside, first outnumber
// the note's size, the note is said; a comparison a pass until then.
void noteCrowd(RelayLoop& relay) {
    CrowdNote& note = relay.crowdNote;
    if (note.above == 0 || note.said) return;
    const std::size_t members = relay.clients.size() - (relay.roomMember != nullptr ? 1 : 0);
    if (members <= note.above) return;
    note.said = true;
    writeNote(note.line);
}

// The link's texts are the pieces other relays sent: a bounded share of
// them each pass, shown and passed on as a local client's are.
void serveRoomLink(RelayLoop& relay, Client& member) {
    PassLog& log = relay.pass.log;
    const std::size_t first = log.pieces.size();
    relay.pass.roomWaiting = takeRemotePieces(relay.roomLink, log, &member, RemotePiecesPerPass);
    for (std::size_t i = first; i < log.pieces.size(); ++i) writeRoomTextLine(pieceText(log, i));
}

// What the receive came to: the text joins the pass; an end is written once
// the client has left, so that its place is free before its line is out.
void takeResult(RelayLoop& relay, Client& client, ReceiveResult result) {
    switch (result) {
    case Received:
        addPiece(relay.pass.log, &client, client.lastMessage);
        break;
    case Closed:
        if (leave(relay, client)) writeReportLine({"Client disconnected: ", peerText(client.peerAddress)});
        break;
    case Reset:
    case TlsRefused:
        leaveReset(relay, client);
        break;
    case TlsBroken:
        if (leave(relay, client)) writeReportLine({"TLS failed: ", peerText(client.peerAddress)});
        break;
    default:
        break;
    }
}

// A TLS client in its handshake is served while the pass's share of time
// for handshakes lasts; once it has run out, it waits for the next pass.
bool handshakeDeferred(RelayLoop& relay, Client& client) {
    PassScratch& pass = relay.pass;
    if (!client.pass.handshaking || pass.handshakeTime < HandshakeSharePerPass) return false;
    pass.handshakesWaiting.push_back(&client);
    return true;
}

ReceiveResult receiveFrom(RelayLoop& relay, Client& client) {
    if (!client.pass.handshaking) return client.receive();
    const Clock::time_point start = steadyNow();
    const ReceiveResult result = client.receive();
    relay.pass.handshakeTime += steadyNow() - start;
    return result;
}

void serve(RelayLoop& relay, Client& client) {
    if (client.pass.gone) return;
    if (client.pass.writable) markFlushDue(relay.pass, client);
    if (!client.pass.readable) return;
    if (client.kind == ClientKind::RoomLink) {
        serveRoomLink(relay, client);
        return;
    }
    if (handshakeDeferred(relay, client)) return;
    const ReceiveResult result = receiveFrom(relay, client);
    if (client.joinedNow) {
        // Its connect line is out: it gets every text received after it.
        client.joinedNow = false;
        endHandshake(relay, client);
        client.pass.joinedInPass = relay.pass.number;
        client.pass.firstPiece = relay.pass.log.pieces.size();
    }
    if (client.inputWaiting()) relay.pass.inputWaiting.push_back(&client);
    takeResult(relay, client, result);
    // A TLS client's handshake replies, sent by its receive, may meet a reset.
    if (client.peerReset) leaveReset(relay, client);
}

// What the client's socket took from its backlog in the last window and in
// this one so far; windows of ShedAfter each, moved on as time goes.
std::size_t recentlyTaken(Client& client, Clock::time_point now) {
    Client::PassMarks& marks = client.pass;
    auto since = now - marks.windowStart;
    if (since >= ShedAfter) {
        marks.takenInLastWindow = since < 2 * ShedAfter ? client.takenFromBacklog - marks.takenAtWindowStart : 0;
        marks.takenAtWindowStart = client.takenFromBacklog;
        marks.windowStart = now;
    }
    std::uint64_t windows = marks.takenInLastWindow + client.takenFromBacklog - marks.takenAtWindowStart;
    return static_cast<std::size_t>(std::max(windows, marks.takenAtLastDelivery));
}

// One reader's part of the pass, on whichever thread serves it: what it
// touches is its own, or the budget, which takes concurrent claims; removals
// and changes to the watch are left to the relay thread.
void deliverTo(RelayLoop& relay, Client& client, SendScratch& mine) {
    const PassScratch& pass = relay.pass;
    client.pass.flushDue = false;
    if (client.pass.gone) return;
    if (client.pass.writable) client.socketFull = false;
    const std::uint64_t tookBefore = client.bytesTaken;
    const std::uint64_t fromBacklogBefore = client.takenFromBacklog;
    std::size_t first = client.pass.joinedInPass == pass.number ? client.pass.firstPiece : 0;
    if (client.kind == ClientKind::RoomLink) {
        deliverToRoom(client, relay.roomLink, pass.log, first);
        return;
    }
    deliverPass(client, pass.log, first, recentlyTaken(client, pass.now), mine.gathered);
    client.pass.takenAtLastDelivery = client.takenFromBacklog - fromBacklogBefore;
    if (client.peerReset) {
        mine.resets.push_back(&client);
        return;
    }
    bool waiting = client.hasOutput();
    if (client.bytesTaken > tookBefore || !waiting) client.pass.lastTook = pass.now;
    if (waiting != client.pass.watchingSends) mine.watchChanges.push_back(&client);
}

void deliverShare(void* context, std::size_t first, std::size_t last, int sender) {
    RelayLoop& relay = *static_cast<RelayLoop*>(context);
    SendScratch& mine = relay.pass.senders[static_cast<std::size_t>(sender)];
    for (std::size_t i = first; i < last; ++i) deliverTo(relay, *relay.pass.readers[i], mine);
}

// The texts of one pass go out together: one send per client per pass, in
// the order they were received. A socket that had no room is offered nothing
// until it says it takes more. A big pass is shared with the send threads.
void deliverAll(RelayLoop& relay, Clock::time_point now) {
    PassScratch& pass = relay.pass;
    pass.now = now;
    pass.readers.clear();
    if (pass.log.pieces.empty()) {
        pass.readers.swap(pass.flushDue);
    } else {
        for (Client& client : relay.clients) pass.readers.push_back(&client);
    }
    if (crewSize(relay.crew) > 0 && pass.readers.size() >= relay.sharedPassReaders) {
        runWithCrew(relay.crew, pass.readers.size(), deliverShare, &relay);
    } else {
        deliverShare(&relay, 0, pass.readers.size(), 0);
    }
    for (SendScratch& sender : pass.senders) {
        for (Client* client : sender.resets) leaveReset(relay, *client);
        for (Client* client : sender.watchChanges) {
            if (!client->pass.gone) watchSends(relay, *client, client->hasOutput());
        }
        sender.resets.clear();
        sender.watchChanges.clear();
    }
    pass.flushDue.clear();
}

// When memory is short, a reader that is behind and has taken nothing for a
// while gives up the newest texts it holds above its share, whole, so that
// readers that read find room; its losses get a line as a dropped text's do.
void shedFromReadersTakingNothing(RelayLoop& relay, Clock::time_point now) {
    const BacklogBudget& budget = relay.backlogBudget;
    if (budget.held <= ShortOfMemoryAbove || now - relay.pass.lastShed < ShedAfter) return;
    relay.pass.lastShed = now;
    const std::size_t share = fairShare(budget);
    for (Client& client : relay.clients) {
        bool takingNothing = client.backlog.size() > 0 && now - client.pass.lastTook >= ShedAfter;
        if (client.pass.gone || !takingNothing || heldBy(client.backlog) <= share) continue;
        if (shedBacklog(client.backlog, share)) client.noteLoss();
    }
}

// What the backlogs hold and what the TLS sessions are reckoned to, so that
// memory goes back after a burst of handshakes too.
void giveBackFreedMemory(RelayLoop& relay) {
    std::size_t held = relay.backlogBudget.held + relay.tls.sessions * TlsSessionReckoned;
    std::size_t& peak = relay.pass.heldPeak;
    peak = std::max(peak, held);
    if (peak - held >= ReleaseAfterFreeing && held <= peak / 2) {
        releaseFreeMemory();
        peak = held;
    }
}

void endPass(RelayLoop& relay) {
    PassScratch& pass = relay.pass;
    auto left = [](const Client* client) { return client->pass.gone; };
    pass.inputWaiting.erase(std::remove_if(pass.inputWaiting.begin(), pass.inputWaiting.end(), left),
                            pass.inputWaiting.end());
    pass.handshakesWaiting.erase(
        std::remove_if(pass.handshakesWaiting.begin(), pass.handshakesWaiting.end(), left),
        pass.handshakesWaiting.end());
    for (Client* client : pass.ready) client->pass.readable = client->pass.writable = false;
    pass.ready.clear();
    clearPassLog(pass.log);
    for (Client* client : pass.leaving) removeClient(relay, *client);
    pass.leaving.clear();
    giveBackFreedMemory(relay);
}

}  // namespace

RelayLoop::RelayLoop(Multiplexer multiplexer) : watch(makeWatch(multiplexer)) {
    roomLink.relayWatch = &watch;
}

void joinRoomLink(RelayLoop& relay) {
    std::lock_guard<std::mutex> lock(relay.clientListLock);
    relay.clients.emplace_front(ClientKind::RoomLink);
    Client& member = relay.clients.front();
    member.pass.place = relay.clients.begin();
    // Not a socket: nothing to watch, and first in every pass.
    member.pass.watched = true;
    member.pass.acceptOrder = 0;
    attachBacklog(member.backlog, relay.backlogBudget);
    relay.roomMember = &member;
}

bool startSendThreads(RelayLoop& relay, int count) {
    bool started = startSendCrew(relay.crew, count);
    relay.pass.senders.resize(static_cast<std::size_t>(crewSize(relay.crew)) + 1);
    return started;
}

void relayTurn(RelayLoop& relay, int timeoutMilliseconds) {
    PassScratch& pass = relay.pass;
    // Pieces from the room, decrypted bytes or handshakes still waiting: no
    // wait, only a look. A handshake's deadline ends a wait.
    if (pass.roomWaiting || !pass.inputWaiting.empty() || !pass.handshakesWaiting.empty()) timeoutMilliseconds = 0;
    timeoutMilliseconds = untilFirstDeadline(relay, timeoutMilliseconds);
    int eventCount = waitForSockets(relay.watch, pass.events.data(), static_cast<int>(pass.events.size()),
                                    timeoutMilliseconds);
    std::lock_guard<std::mutex> lock(relay.clientListLock);
    ++pass.number;
    pass.handshakeTime = {};
    if (relay.tls.reloadAsked.exchange(false)) reloadTls(relay.tls);
    collectReady(relay, eventCount);
    noteCrowd(relay);
    for (Client* client : pass.ready) serve(relay, *client);
    Clock::time_point now = steadyNow();
    expireHandshakes(relay, now);
    writeUnshownCount(relay.tls.failureLines, now);
    deliverAll(relay, now);
    shedFromReadersTakingNothing(relay, now);
    endPass(relay);
    // Room for every client to be ready at once, so that one wait sees them all.
    if (pass.events.size() < relay.clients.size()) pass.events.resize(relay.clients.size());
}

void relayLoop(RelayLoop& relay) {
    for (;;) {
        relayTurn(relay, -1);
        sleepAtLeast(RelayPause);
    }
}

}  // namespace quorvel
