#include "relay/relayLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "console/textLine.h"
#include "platform/process.h"
#include "platform/watch.h"
#include "relay/clientList.h"
#include "relay/roomLink.h"

#include <algorithm>
#include <vector>

namespace quorvel {
namespace {

// Memory freed by backlogs goes back to the system once this much has been
// freed since the last time and at least half of what they held is gone: a
// drained burst or departed stuck readers, not the ebb and flow of chat.
constexpr std::size_t ReleaseAfterFreeing = std::size_t{4} << 20;

std::vector<SocketEvent> events(64);
std::vector<Client*> ready;      // the clients this pass serves, in list order
std::vector<Client*> flushDue;   // the clients with bytes to offer their socket
std::vector<Client*> leaving;    // the clients this pass removes
std::size_t heldPeak = 0;        // the most the backlogs held since memory was last given back
RemotePieces remotePieces;       // from other relays of the room, this pass

void markReady(Client& client, bool readable, bool writable) {
    Client::PassMarks& marks = client.pass;
    if (!marks.readable && !marks.writable) ready.push_back(&client);
    marks.readable = marks.readable || readable;
    marks.writable = marks.writable || writable;
}

// Also a client watched for sending with nothing left to send: its flush
// ends the watch, which would otherwise wake every wait.
void markFlushDue(Client& client) {
    if (client.pass.flushDue || (client.backlog.size() == 0 && !client.pass.watchingSends)) return;
    client.pass.flushDue = true;
    flushDue.push_back(&client);
}

// New clients stand at the end of the list, after every watched one. They
// are taken in at the start of a pass, and again before each text is passed
// on, so that a client whose connect line has been written gets every text
// read after it. One taken in at the start is served in that pass, since
// bytes it sent before it was watched raise no event before the next wait;
// one left blocking only once its socket says it has something, so that it
// never holds up a pass.
void takeInNewClients(bool serveThisPass) {
    takeInArrivals();
    for (auto it = clients.end(); it != clients.begin();) {
        --it;
        if (it->pass.watched) break;
        it->pass.watched = true;
        watchSocket(it->clientSocket, &*it);
        if (serveThisPass && it->nonBlocking) markReady(*it, true, false);
    }
}

void collectReady(int eventCount) {
    takeInNewClients(true);
    for (int i = 0; i < eventCount; ++i) {
        const SocketEvent& event = events[static_cast<std::size_t>(i)];
        markReady(*static_cast<Client*>(event.key), event.readable, event.writable);
    }
    std::sort(ready.begin(), ready.end(),
              [](const Client* a, const Client* b) { return a->pass.acceptOrder < b->pass.acceptOrder; });
}

// A client leaves at most once: whatever path saw its end first (its own
// receive, or a send of another client's text that met a reset), it is
// removed once, at the end of the pass, and nothing more is done to it.
void leave(Client& client) {
    if (client.pass.gone) return;
    client.pass.gone = true;
    leaving.push_back(&client);
}

// To every client but the sender; a piece from another relay has none here.
void fanOut(const Client* sender, std::string_view text) {
    takeInNewClients(false);
    for (Client& recipient : clients) {
        if (&recipient == sender || recipient.pass.gone) continue;
        recipient.send(text);
        // A full backlog is offered to the socket first, which may meet a reset.
        if (recipient.peerReset) {
            leave(recipient);
            continue;
        }
        markFlushDue(recipient);
    }
}

void serve(Client& client) {
    if (client.pass.gone) return;
    if (client.pass.writable) markFlushDue(client);
    if (!client.pass.readable) return;
    switch (client.receive()) {
    case Received:
        fanOut(&client, client.lastMessage);
        if (PieceObserver observer = pieceObserver()) observer(client.lastMessage);
        break;
    case Closed:
        writeReportLine({"Client disconnected: ", addressText(client.peerAddress)});
        leave(client);
        break;
    case Reset:
        leave(client);
        break;
    default:
        break;
    }
}

// The texts of one pass go out together: one send per client per pass, in
// the order they were received. A socket that had no room is offered nothing
// until it says it takes more; one that has taken nothing for StuckAfter is
// stuck.
void flushAll(std::chrono::steady_clock::time_point now) {
    for (Client* client : flushDue) {
        client->pass.flushDue = false;
        if (client->pass.gone) continue;
        if (client->pass.writable) client->socketFull = false;
        bool mayOffer = !client->socketFull && (client->nonBlocking || client->pass.writable);
        std::size_t waited = client->backlog.size();
        if (mayOffer) client->flush();
        if (client->peerReset) {
            leave(*client);
            continue;
        }
        Client::PassMarks& marks = client->pass;
        if (client->backlog.size() < waited) marks.lastTook = now;
        marks.stuck = client->socketFull && now - marks.lastTook >= StuckAfter;
        bool waiting = client->backlog.size() > 0;
        if (waiting != client->pass.watchingSends) {
            watchForSending(client->clientSocket, client, waiting);
            client->pass.watchingSends = waiting;
        }
    }
    flushDue.clear();
}

// Pieces from other relays are shown and passed on as a local client's are.
void serveRemotePieces() {
    takeRemotePieces(remotePieces);
    std::size_t start = 0;
    for (std::size_t end : remotePieces.ends) {
        std::string_view piece(remotePieces.bytes.data() + start, end - start);
        writeRoomTextLine(piece);
        fanOut(nullptr, piece);
        start = end;
    }
}

void giveBackFreedMemory() {
    std::size_t held = heldBacklogBytes();
    heldPeak = std::max(heldPeak, held);
    if (heldPeak - held >= ReleaseAfterFreeing && held <= heldPeak / 2) {
        releaseFreeMemory();
        heldPeak = held;
    }
}

void endPass() {
    for (Client* client : ready) client->pass.readable = client->pass.writable = false;
    ready.clear();
    for (Client* client : leaving) removeClient(*client);
    leaving.clear();
    giveBackFreedMemory();
}

}  // namespace

void startRelay() {
    startWatching();
}

void relayTurn(int timeoutMilliseconds) {
    int eventCount = waitForSockets(events.data(), static_cast<int>(events.size()), timeoutMilliseconds);
    std::lock_guard<std::mutex> lock(clientListLock);
    collectReady(eventCount);
    serveRemotePieces();
    for (Client* client : ready) serve(*client);
    flushAll(std::chrono::steady_clock::now());
    endPass();
    // Room for every client to be ready at once, so that one wait sees them all.
    if (events.size() < clients.size()) events.resize(clients.size());
}

void relayLoop() {
    for (;;) {
        relayTurn(-1);
        sleepAtLeast(RelayPause);
    }
}

}  // namespace quorvel
