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

// The second look at memory after a burst has begun to go, and what it must
// find gone since the first to give memory back again.
constexpr std::chrono::seconds SecondLookAfter{2};
constexpr std::size_t ReleaseAgainAfterFreeing = std::size_t{1} << 20;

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

void setDeadline(RelayLoop& relay, Client& client, SteadyTime at, DeadlineKind kind) {
    if (client.pass.hasDeadline) removeDeadline(relay.deadlines, client.pass.deadline);
    client.pass.deadline = addDeadline(relay.deadlines, at, kind, &client);
    client.pass.hasDeadline = true;
}

void dropDeadline(RelayLoop& relay, Client& client) {
    if (!client.pass.hasDeadline) return;
    removeDeadline(relay.deadlines, client.pass.deadline);
    client.pass.hasDeadline = false;
}

// The handshake is over, one way or the other: it no longer counts among
// those under way, and has no deadline.
void endHandshake(RelayLoop& relay, Client& client) {
    if (client.pass.handshaking) {
        dropDeadline(relay, client);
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
    dropDeadline(relay, client);
    if (relay.counts != nullptr && client.connection.socket.valid() && !client.pass.lingering) {
        releaseClient(*relay.counts, client.peerAddress);
    }
    // Out of the figures as out of the limits, before its line.
    if (client.connection.joined) countMember(relay.counters, client.connection.kind, -1);
    return true;
}

// A browser that leaves gets no more texts: of its backlog only the rest of
// the frame its socket is in the middle of goes, before the server's last word.
void keepOnlyFrameUnderWay(Client& client) {
    Backlog& backlog = client.backlog;
    const std::size_t due = bytesStillDue(client.connection, std::string_view(backlog.data(), backlog.size()));
    const std::string rest(backlog.data(), due);
    emptyBacklog(backlog);
    if (rest.empty()) return;
    appendToBacklog(backlog, rest);
    endBatch(backlog);
}

// leave() for a connection that has had the server's last word (a browser's
// HTTP answer or close frame): it is out of the room and its place is free
// at once, but it stays until that word has gone out and the peer has ended
// its side, or its handshake's deadline has come, and its end says nothing
// more. Meanwhile it counts among the handshakes under way, so that
// --max-handshakes bounds those that stay. False when it had left already.
bool leaveWithLastWord(RelayLoop& relay, Client& client) {
    if (!lingering(client.connection)) return leave(relay, client);
    if (client.pass.gone || client.pass.lingering) return false;
    client.pass.lingering = true;
    if (client.connection.joined) countMember(relay.counters, client.connection.kind, -1);
    client.connection.joined = false;
    if (relay.counts != nullptr) releaseClient(*relay.counts, client.peerAddress);
    keepOnlyFrameUnderWay(client);
    if (!client.handshakeCounted) {
        client.handshakeCounted = true;
        ++relay.tls.underWay;
    }
    if (!client.pass.handshaking) {
        client.pass.handshaking = true;
        setDeadline(relay, client, steadyNow() + TlsHandshakeDeadline, DeadlineKind::HandshakeTooLong);
    }
    return true;
}

// The counts of handshake lines left out are due a second on.
void countUnshownLines(RelayLoop& relay) {
    if (relay.pass.unshownLinesDue) return;
    const SteadyTime due =
        std::min(unshownCountDue(relay.tls.failureLines), unshownCountDue(relay.tls.browserFailureLines));
    if (due == SteadyTime::max()) return;
    relay.pass.unshownLinesDue = true;
    addDeadline(relay.deadlines, due, DeadlineKind::UnshownLines);
}

// The bounded lines of handshakes that fail: a browser's opening handshake
// once any TLS under it is done, else TLS's.
void writeHandshakeLine(RelayLoop& relay, std::string_view prefix, const Client& client, SteadyTime now) {
    const bool browser = client.connection.webSocket && client.connection.tlsReady;
    BoundedLines& lines = browser ? relay.tls.browserFailureLines : relay.tls.failureLines;
    writeBoundedLine(lines, prefix, client.peerAddress, now);
    countUnshownLines(relay);
}

// "TLS handshake failed: ADDRESS", "WebSocket handshake took too long: ADDRESS".
void writeHandshakeFailed(RelayLoop& relay, const Client& client, std::string_view what, SteadyTime now) {
    writeHandshakeLine(relay, std::string(handshakeName(client.connection)) + std::string(what), client, now);
}

// A reset, seen by a receive or by a send: before its handshake was done, a
// client's reset is a failed handshake.
void leaveReset(RelayLoop& relay, Client& client) {
    if (!leave(relay, client) || client.pass.lingering) return;
    if (client.connection.joined) {
        add(departures(relay.counters, Departure::Reset));
        writeResetLine(client.peerAddress);
    } else {
        add(refusals(relay.counters, Refusal::HandshakeFailed));
        writeHandshakeFailed(relay, client, " handshake failed: ", steadyNow());
    }
}

// A member's leaving line, and its count.
void sayLeft(RelayLoop& relay, const Client& client, Departure departure, std::string_view prefix) {
    add(departures(relay.counters, departure));
    writeReportLine({prefix, peerText(client.peerAddress)});
}

// The line of a member that left, and its count.
void leaveSaying(RelayLoop& relay, Client& client, Departure departure, std::string_view prefix) {
    if (leave(relay, client)) sayLeft(relay, client, departure, prefix);
}

// A client whose socket the watch refuses could never be served: it is
// reported and leaves.
bool watch(RelayLoop& relay, Client& client) {
    int refused = watchSocket(relay.watch, client.connection.socket.handle, &client);
    if (refused == 0) {
        client.pass.watched = true;
        return true;
    }
    if (leave(relay, client)) writeErrorLine("Watch failed with error: ", refused);
    return false;
}

void watchSends(RelayLoop& relay, Client& client, bool wanted) {
    int refused = watchForSending(relay.watch, client.connection.socket.handle, &client, wanted);
    if (refused == 0) {
        client.pass.watchingSends = wanted;
        return;
    }
    if (leave(relay, client)) writeErrorLine("Watch failed with error: ", refused);
}

// A client's connection starts on the relay thread, which alone touches the
// TLS credentials (they may be reloaded). One that does not join at once
// has a handshake to make, with a deadline.
bool startClient(RelayLoop& relay, Client& client) {
    const bool started = startConnection(client.connection, relay.tls.credentials);
    if (client.connection.tls) ++relay.tls.sessions;
    if (deliveryOf(client.connection) == Delivery::WebSocketStream) ++relay.framedReaders;
    if (!started) {
        leaveReset(relay, client);
        return false;
    }
    if (client.connection.joined) return true;
    client.pass.handshaking = true;
    setDeadline(relay, client, steadyNow() + TlsHandshakeDeadline, DeadlineKind::HandshakeTooLong);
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

void shedFromReadersTakingNothing(RelayLoop& relay, SteadyTime now);
void giveBackAgain(RelayLoop& relay);

// A member quiet for QuietPeerAfter is pinged; one that has not been
// heard from when as long again has passed is let go.
void lookAtQuietPeer(RelayLoop& relay, Client& client, SteadyTime now) {
    const SteadyTime heard = lastHeardFrom(client.connection);
    if (now - heard < QuietPeerAfter) {
        setDeadline(relay, client, heard + QuietPeerAfter, DeadlineKind::QuietPeer);
        return;
    }
    if (pingQuietPeer(client.connection)) {
        markFlushDue(relay.pass, client);
        setDeadline(relay, client, now + QuietPeerAfter, DeadlineKind::QuietPeer);
        return;
    }
    leaveSaying(relay, client, Departure::Vanished, "Client disconnected: ");
}

// What is due without a socket event: handshakes that took too long are let
// go, readers behind are looked at while memory is short, the count of lines
// left out is written.
void takeDueDeadlines(RelayLoop& relay, SteadyTime now) {
    DeadlineFor due{};
    while (takeDueDeadline(relay.deadlines, now, due)) {
        switch (due.kind) {
        case DeadlineKind::HandshakeTooLong: {
            Client& client = *static_cast<Client*>(due.subject);
            client.pass.hasDeadline = false;  // it has gone from the list
            if (!leave(relay, client) || client.pass.lingering) break;
            add(departures(relay.counters, Departure::HandshakeDeadline));
            writeHandshakeFailed(relay, client, " handshake took too long: ", now);
            break;
        }
        case DeadlineKind::QuietPeer: {
            Client& client = *static_cast<Client*>(due.subject);
            client.pass.hasDeadline = false;
            lookAtQuietPeer(relay, client, now);
            break;
        }
        case DeadlineKind::ShedLook:
            relay.pass.shedLookDue = false;
            shedFromReadersTakingNothing(relay, now);
            break;
        case DeadlineKind::GiveBackAgain:
            giveBackAgain(relay);
            break;
        case DeadlineKind::UnshownLines:
            relay.pass.unshownLinesDue = false;
            writeUnshownCount(relay.tls.failureLines, now);
            writeUnshownCount(relay.tls.browserFailureLines, now);
            countUnshownLines(relay);
            break;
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
        client.pass.firstPiece = passPieces(pass.log);
        client.pass.lastTook = steadyNow();
        if (!startClient(relay, client)) continue;
        if (client.connection.joined) {
            countMember(relay.counters, client.connection.kind, 1);
            writeReportLine({"Client connected: ", peerText(client.peerAddress)});
        }
        if (!watch(relay, client)) continue;
        if (client.connection.nonBlocking) markReady(pass, client, true, false);
    }
}

void collectReady(RelayLoop& relay, int eventCount) {
    PassScratch& pass = relay.pass;
    takeInNewClients(relay);
    // Members whose input waits without an event of a socket: decrypted
    // bytes, the pieces the room's link brought.
    for (Client* client : pass.inputWaiting) markReady(pass, *client, true, false);
    pass.inputWaiting.clear();
    for (Client* client : pass.handshakesWaiting) markReady(pass, *client, true, false);
    pass.handshakesWaiting.clear();
    Client* member = relay.roomMember;
    if (member != nullptr && !member->pass.readable && inputWaiting(member->connection)) {
        markReady(pass, *member, true, false);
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

// What the receive came to: its texts join the pass; an end is written once
// the client has left, so that its place is free before its line is out.
void takeResult(RelayLoop& relay, Client& client, ReceiveResult result) {
    PassScratch& pass = relay.pass;
    for (std::size_t i = 0; i < pieceCount(pass.input); ++i) {
        std::string_view piece = pieceAt(pass.input, i);
        addPiece(pass.log, &client, piece);
        add(relay.counters.textsReceived);
        add(relay.counters.bytesReceived, piece.size());
    }
    clearQueue(pass.input, std::size_t{64} << 10, RemotePiecesPerPass);
    // A lingering connection's end says nothing: its line was out as it left the room.
    if (client.pass.lingering) {
        if (result != Received && result != NothingWaiting) leave(relay, client);
        return;
    }
    // A keepalive that gave up says so once, as a timed-out receive, and
    // then as an orderly end.
    const bool vanished = client.failedReceives > 0 && client.connection.lastError == WSAETIMEDOUT;
    client.failedReceives = result == Failed ? client.failedReceives + 1 : 0;
    switch (result) {
    case Received:
        break;
    case Failed:
        if (client.failedReceives >= MostFailedReceives) leaveSaying(relay, client, Departure::Vanished, "Client disconnected: ");
        break;
    case Closed:
        if (leaveWithLastWord(relay, client)) {
            sayLeft(relay, client, vanished ? Departure::Vanished : Departure::Orderly, "Client disconnected: ");
        }
        break;
    case Reset:
        leaveReset(relay, client);
        break;
    case HandshakeRefused:
        if (!leaveWithLastWord(relay, client)) break;
        add(refusals(relay.counters, Refusal::HandshakeFailed));
        writeHandshakeFailed(relay, client, " handshake failed: ", steadyNow());
        break;
    case Broken:
        if (leaveWithLastWord(relay, client)) sayLeft(relay, client, Departure::Reset, brokenLine(client.connection));
        break;
    case Answered:
        // A page, not a member: nothing to say.
        leaveWithLastWord(relay, client);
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
    if (!client.pass.handshaking) return client.receive(relay.pass.input, &relay.counters);
    const Clock::time_point start = steadyNow();
    const ReceiveResult result = client.receive(relay.pass.input, &relay.counters);
    relay.pass.handshakeTime += steadyNow() - start;
    return result;
}

void serve(RelayLoop& relay, Client& client) {
    if (client.pass.gone) return;
    if (client.pass.writable) markFlushDue(relay.pass, client);
    if (!client.pass.readable) return;
    if (handshakeDeferred(relay, client)) return;
    Connection& connection = client.connection;
    const ReceiveResult result = receiveFrom(relay, client);
    if (connection.joinedNow) {
        // Its connect line is out: it gets every text received after it.
        connection.joinedNow = false;
        endHandshake(relay, client);
        client.pass.joinedInPass = relay.pass.number;
        client.pass.firstPiece = passPieces(relay.pass.log);
        if (pingsWhenQuiet(connection)) {
            setDeadline(relay, client, steadyNow() + QuietPeerAfter, DeadlineKind::QuietPeer);
        }
    }
    if (inputWaiting(connection)) relay.pass.inputWaiting.push_back(&client);
    // What it said besides its texts (a browser's pong) goes in this pass.
    if (outputWaiting(connection)) markFlushDue(relay.pass, client);
    takeResult(relay, client, result);
    // A TLS client's handshake replies, sent by its receive, may meet a reset.
    if (connection.peerReset) leaveReset(relay, client);
}

// One reader's part of the pass, on whichever thread serves it: what it
// touches is its own, or the budget, which takes concurrent claims; removals
// and changes to the watch are left to the relay thread.
void deliverTo(RelayLoop& relay, Client& client, SendScratch& mine) {
    const PassScratch& pass = relay.pass;
    client.pass.flushDue = false;
    if (client.pass.gone) return;
    Connection& connection = client.connection;
    if (client.pass.writable) connection.socketFull = false;
    const std::uint64_t tookBefore = connection.bytesTaken;
    const std::uint64_t fromBacklogBefore = client.takenFromBacklog;
    std::size_t first = client.pass.joinedInPass == pass.number ? client.pass.firstPiece : 0;
    TakenLately& lately = client.pass.takenLately;
    const Delivered delivered =
        deliverPass(client, pass.log, first, recentlyTaken(lately, client.takenFromBacklog, pass.now), mine.gathered);
    mine.deliveries += delivered.texts;
    mine.dropped += delivered.dropped;
    mine.bytesSent += connection.bytesTaken - tookBefore;
    lately.takenAtLastDelivery = client.takenFromBacklog - fromBacklogBefore;
    if (connection.peerReset) {
        mine.resets.push_back(&client);
        return;
    }
    bool waiting = client.hasOutput();
    if (connection.bytesTaken > tookBefore || !waiting) client.pass.lastTook = pass.now;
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
    if (relay.framedReaders > 0) makeFrames(pass.log);
    if (passPieces(pass.log) == 0) {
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
        add(relay.counters.deliveries, std::exchange(sender.deliveries, 0));
        add(relay.counters.bytesSent, std::exchange(sender.bytesSent, 0));
        add(relay.counters.textsShed, std::exchange(sender.dropped, 0));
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
    if (!sheddingDue(budget, relay.pass.lastShed, now)) return;
    relay.pass.lastShed = now;
    for (Client& client : relay.clients) {
        if (client.pass.gone) continue;
        Backlog& backlog = client.backlog;
        std::size_t most = mustShedTo(budget, heldBy(backlog), backlog.size() > 0, client.pass.lastTook, now);
        if (most == 0) continue;
        if (std::size_t batches = shedBacklog(backlog, most); batches > 0) {
            add(relay.counters.textsShed, batches);
            client.noteLoss();
        }
    }
}

std::size_t reckonedHeld(const RelayLoop& relay) {
    return relay.backlogBudget.held + relay.tls.sessions * TlsSessionReckoned;
}

// What the backlogs hold and what the TLS sessions are reckoned to, so that
// memory goes back after a burst of handshakes too. A burst that leaves
// crosses the half of its peak once, with much of it still to go: a second
// look, a little later, gives back what went after the first.
void giveBackFreedMemory(RelayLoop& relay) {
    const std::size_t held = reckonedHeld(relay);
    std::size_t& peak = relay.pass.heldPeak;
    peak = std::max(peak, held);
    if (peak - held >= ReleaseAfterFreeing && held <= peak / 2) {
        releaseFreeMemory();
        peak = held;
        relay.pass.givenBackAt = held;
        if (!relay.pass.secondLookDue) {
            relay.pass.secondLookDue = true;
            addDeadline(relay.deadlines, steadyNow() + SecondLookAfter, DeadlineKind::GiveBackAgain);
        }
    }
}

void giveBackAgain(RelayLoop& relay) {
    relay.pass.secondLookDue = false;
    const std::size_t held = reckonedHeld(relay);
    if (held + ReleaseAgainAfterFreeing > relay.pass.givenBackAt) return;
    releaseFreeMemory();
    relay.pass.heldPeak = held;
}

// While memory is short the readers behind are looked at every ShedAfter.
void lookAtReadersBehindInTime(RelayLoop& relay) {
    PassScratch& pass = relay.pass;
    if (pass.shedLookDue || relay.backlogBudget.held <= ShortOfMemoryAbove) return;
    pass.shedLookDue = true;
    addDeadline(relay.deadlines, pass.lastShed + ShedAfter, DeadlineKind::ShedLook);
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
    lookAtReadersBehindInTime(relay);
}

}  // namespace

RelayLoop::RelayLoop(Multiplexer multiplexer) : watch(makeWatch(multiplexer)) {
    roomLink.relayWatch = &watch;
}

void joinRoomLink(RelayLoop& relay) {
    std::lock_guard<std::mutex> lock(relay.clientListLock);
    relay.clients.emplace_front(relay.roomLink);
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
    // Input or handshakes still waiting: no wait, only a look. A deadline
    // ends a wait.
    if (!pass.inputWaiting.empty() || !pass.handshakesWaiting.empty()) timeoutMilliseconds = 0;
    timeoutMilliseconds = waitBefore(relay.deadlines, timeoutMilliseconds, steadyNow());
    int eventCount = waitForSockets(relay.watch, pass.events.data(), static_cast<int>(pass.events.size()),
                                    timeoutMilliseconds);
    std::lock_guard<std::mutex> lock(relay.clientListLock);
    const Clock::time_point started = steadyNow();
    ++pass.number;
    pass.handshakeTime = {};
    if (relay.tls.reloadAsked.exchange(false)) reloadTls(relay.tls);
    collectReady(relay, eventCount);
    noteCrowd(relay);
    for (Client* client : pass.ready) serve(relay, *client);
    Clock::time_point now = steadyNow();
    takeDueDeadlines(relay, now);
    deliverAll(relay, now);
    endPass(relay);
    countPass(relay.counters, steadyNow() - started);
    tellPassWaiters(relay.passWaiters);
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
