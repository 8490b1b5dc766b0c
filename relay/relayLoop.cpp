#include "relay/relayLoop.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/process.h"
#include "platform/watch.h"
#include "relay/clientList.h"

#include <algorithm>
#include <vector>

namespace quorvel {
namespace {

// Without a watch (the system refused one) every pass polls every client.
bool watching = false;

std::vector<SocketEvent> events(64);
std::vector<Client*> ready;      // the clients this pass serves, in list order
std::vector<Client*> flushDue;   // the clients with bytes to offer their socket
std::vector<Client*> leaving;    // the clients this pass removes

void markReady(Client& client, bool readable, bool writable) {
    if (!client.readable && !client.writable) ready.push_back(&client);
    client.readable = client.readable || readable;
    client.writable = client.writable || writable;
}

// Also a client watched for sending with nothing left to send: its flush
// ends the watch, which would otherwise wake every wait.
void markFlushDue(Client& client) {
    if (client.flushDue || (client.backlogSize() == 0 && !client.watchingSends)) return;
    client.flushDue = true;
    flushDue.push_back(&client);
}

// New clients stand at the end of the list, after every watched one. A new
// client is served in its first pass, since bytes it sent before it was
// watched raise no event. One left blocking is served only once its socket
// says it has something, so that it never holds up a pass.
void takeInNewClients() {
    for (auto it = clients.end(); it != clients.begin();) {
        --it;
        if (it->watched) break;
        it->watched = true;
        watchSocket(it->clientSocket, &*it);
        if (it->nonBlocking) markReady(*it, true, false);
    }
}

void collectReady(int eventCount) {
    if (!watching) {
        for (Client& client : clients) {
            if (client.nonBlocking) markReady(client, true, client.backlogSize() > 0);
        }
        return;
    }
    takeInNewClients();
    for (int i = 0; i < eventCount; ++i) {
        const SocketEvent& event = events[static_cast<std::size_t>(i)];
        markReady(*static_cast<Client*>(event.key), event.readable, event.writable);
    }
    std::sort(ready.begin(), ready.end(), [](const Client* a, const Client* b) { return a->acceptOrder < b->acceptOrder; });
}

void fanOut(const Client& sender) {
    for (Client& recipient : clients) {
        if (&recipient == &sender || recipient.gone) continue;
        recipient.send(sender.lastMessage);
        markFlushDue(recipient);
    }
}

void leave(Client& client) {
    client.gone = true;
    leaving.push_back(&client);
}

void serve(Client& client) {
    if (client.writable) markFlushDue(client);
    if (!client.readable) return;
    switch (client.receive()) {
    case Received:
        fanOut(client);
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
// the order they were received.
void flushAll() {
    for (Client* client : flushDue) {
        client->flushDue = false;
        if (client->gone) continue;
        if (client->nonBlocking || client->writable) client->flush();
        bool waiting = client->backlogSize() > 0;
        if (watching && waiting != client->watchingSends) {
            watchForSending(client->clientSocket, client, waiting);
            client->watchingSends = waiting;
        }
    }
    flushDue.clear();
}

void endPass() {
    for (Client* client : ready) client->readable = client->writable = false;
    ready.clear();
    for (Client* client : leaving) removeClient(*client);
    leaving.clear();
}

}  // namespace

void startRelay() {
    watching = startWatching();
}

void relayTurn(int timeoutMilliseconds) {
    int eventCount = watching ? waitForSockets(events.data(), static_cast<int>(events.size()), timeoutMilliseconds) : 0;
    std::lock_guard<std::mutex> lock(clientListLock);
    collectReady(eventCount);
    for (Client* client : ready) serve(*client);
    flushAll();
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
