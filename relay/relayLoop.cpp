#include "relay/relayLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/process.h"
#include "relay/clientList.h"

#include <algorithm>

namespace quorvel {
namespace {

// Memory freed by backlogs goes back to the system once this much has been
// freed since the last time and at least half of what they held is gone: a
// drained burst or departed stuck readers, not the ebb and flow of chat.
constexpr std::size_t ReleaseAfterFreeing = std::size_t{4} << 20;

void markReady(PassScratch& pass, Client& client, bool readable, bool writable) {
    Client::PassMarks& marks = client.pass;
    if (!marks.readable && !marks.writable) pass.ready.push_back(&client);
    marks.readable = marks.readable || readable;
    marks.writable = marks.writable || writable;
}

// Also a client watched for sending with nothing left to send: its flush
// ends the watch, which would otherwise wake every wait.
void markFlushDue(PassScratch& pass, Client& client) {
    if (client.pass.flushDue || (client.backlog.size() == 0 && !client.pass.watchingSends)) return;
    client.pass.flushDue = true;
    pass.flushDue.push_back(&client);
}

// A client leaves at most once: whatever path saw its end first (its own
// receive, or a send of another client's text that met a reset), it is
// removed once, at the end of the pass, and nothing more is done to it.
void leave(PassScratch& pass, Client& client) {
    if (client.pass.gone) return;
    client.pass.gone = true;
    pass.leaving.push_back(&client);
}

// A client whose socket the watch refuses could never be served: it is
// reported and leaves.
bool watch(RelayLoop& relay, Client& client) {
    int refused = watchSocket(relay.watch, client.clientSocket.handle, &client);
    if (refused == 0) {
        client.pass.watched = true;
        return true;
    }
    writeErrorLine("Watch failed with error: ", refused);
    leave(relay.pass, client);
    return false;
}

void watchSends(RelayLoop& relay, Client& client, bool wanted) {
    int refused = watchForSending(relay.watch, client.clientSocket.handle, &client, wanted);
    if (refused == 0) {
        client.pass.watchingSends = wanted;
        return;
    }
    writeErrorLine("Watch failed with error: ", refused);
    leave(relay.pass, client);
}

// New clients stand at the end of the list, after every watched one. They
// are taken in at the start of a pass, and again before each text is passed
// on, so that a client whose connect line has been written gets every text
// read after it. One taken in at the start is served in that pass, since
// bytes it sent before it was watched raise no event before the next wait;
// one left blocking only once its socket says it has something, so that it
// never holds up a pass.
void takeInNewClients(RelayLoop& relay, bool serveThisPass) {
    takeInArrivals(relay);
    std::list<Client>& clients = relay.clients;
    for (auto it = clients.end(); it != clients.begin();) {
        --it;
        if (it->pass.watched || it->pass.gone) break;
        if (!watch(relay, *it)) continue;
        if (serveThisPass && it->nonBlocking) markReady(relay.pass, *it, true, false);
    }
}

void collectReady(RelayLoop& relay, int eventCount) {
    PassScratch& pass = relay.pass;
    takeInNewClients(relay, true);
    for (int i = 0; i < eventCount; ++i) {
        const SocketEvent& event = pass.events[static_cast<std::size_t>(i)];
        markReady(pass, *static_cast<Client*>(event.key), event.readable, event.writable);
    }
    std::sort(pass.ready.begin(), pass.ready.end(),
              [](const Client* a, const Client* b) { return a->pass.acceptOrder < b->pass.acceptOrder; });
}

// To every client but the sender; a piece from another relay has none here.
void fanOut(RelayLoop& relay, const Client* sender, std::string_view text) {
    takeInNewClients(relay, false);
    for (Client& recipient : relay.clients) {
        if (&recipient == sender || recipient.pass.gone) continue;
        recipient.send(text);
        // A full backlog is offered to the socket first, which may meet a reset.
        if (recipient.peerReset) {
            leave(relay.pass, recipient);
            continue;
        }
        markFlushDue(relay.pass, recipient);
    }
}

void serve(RelayLoop& relay, Client& client) {
    if (client.pass.gone) return;
    if (client.pass.writable) markFlushDue(relay.pass, client);
    if (!client.pass.readable) return;
    switch (client.receive()) {
    case Received:
        fanOut(relay, &client, client.lastMessage);
        if (relay.observer != nullptr) relay.observer(client.lastMessage);
        break;
    case Closed:
        writeReportLine({"Client disconnected: ", addressText(client.peerAddress)});
        leave(relay.pass, client);
        break;
    case Reset:
        leave(relay.pass, client);
        break;
    default:
        break;
    }
}

// The texts of one pass go out together: one send per client per pass, in
// the order they were received. A socket that had no room is offered nothing
// until it says it takes more; one that has taken nothing for StuckAfter is
// stuck.
void flushAll(RelayLoop& relay, std::chrono::steady_clock::time_point now) {
    for (Client* client : relay.pass.flushDue) {
        client->pass.flushDue = false;
        if (client->pass.gone) continue;
        if (client->pass.writable) client->socketFull = false;
        bool mayOffer = !client->socketFull && (client->nonBlocking || client->pass.writable);
        std::size_t waited = client->backlog.size();
        if (mayOffer) client->flush();
        if (client->peerReset) {
            leave(relay.pass, *client);
            continue;
        }
        Client::PassMarks& marks = client->pass;
        if (client->backlog.size() < waited) marks.lastTook = now;
        marks.stuck = client->socketFull && now - marks.lastTook >= StuckAfter;
        bool waiting = client->backlog.size() > 0;
        if (waiting != client->pass.watchingSends) watchSends(relay, *client, waiting);
    }
    relay.pass.flushDue.clear();
}

// Pieces from other relays are shown and passed on as a local client's are.
void serveRemotePieces(RelayLoop& relay) {
    RemotePieces& pieces = relay.pass.remotePieces;
    takeRemotePieces(relay.inbox, pieces);
    std::size_t start = 0;
    for (std::size_t end : pieces.ends) {
        std::string_view piece(pieces.bytes.data() + start, end - start);
        writeTextLine(piece);
        fanOut(relay, nullptr, piece);
        start = end;
    }
}

void giveBackFreedMemory(RelayLoop& relay) {
    std::size_t held = relay.backlogBudget.held;
    std::size_t& peak = relay.pass.heldPeak;
    peak = std::max(peak, held);
    if (peak - held >= ReleaseAfterFreeing && held <= peak / 2) {
        releaseFreeMemory();
        peak = held;
    }
}

void endPass(RelayLoop& relay) {
    PassScratch& pass = relay.pass;
    for (Client* client : pass.ready) client->pass.readable = client->pass.writable = false;
    pass.ready.clear();
    for (Client* client : pass.leaving) removeClient(relay, *client);
    pass.leaving.clear();
    giveBackFreedMemory(relay);
}

}  // namespace

RelayLoop::RelayLoop(Multiplexer multiplexer) : watch(makeWatch(multiplexer)) {}

void relayTurn(RelayLoop& relay, int timeoutMilliseconds) {
    PassScratch& pass = relay.pass;
    int eventCount = waitForSockets(relay.watch, pass.events.data(), static_cast<int>(pass.events.size()),
                                    timeoutMilliseconds);
    std::lock_guard<std::mutex> lock(relay.clientListLock);
    collectReady(relay, eventCount);
    serveRemotePieces(relay);
    for (Client* client : pass.ready) serve(relay, *client);
    flushAll(relay, std::chrono::steady_clock::now());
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
