#include "relay/clientList.h"

#include <iterator>

namespace quorvel {

void appendClient(RelayLoop& relay, Client client) {
    {
        std::lock_guard<std::mutex> lock(relay.arrivals.lock);
        relay.arrivals.waiting.push_back(std::move(client));
    }
    wakeWatcher(relay.watch);
}

std::list<Client>::iterator takeInArrivals(RelayLoop& relay) {
    Arrivals& arrivals = relay.arrivals;
    std::vector<Client>& takenIn = arrivals.takenIn;
    {
        std::lock_guard<std::mutex> lock(arrivals.lock);
        takenIn.swap(arrivals.waiting);
    }
    auto first = relay.clients.end();
    for (Client& client : takenIn) {
        client.pass.acceptOrder = ++arrivals.acceptedCount;
        relay.clients.push_back(std::move(client));
        Client& added = relay.clients.back();
        added.pass.place = std::prev(relay.clients.end());
        if (first == relay.clients.end()) first = added.pass.place;
        attachBacklog(added.backlog, relay.backlogBudget);
    }
    // A burst of arrivals leaves no large storage behind.
    if (takenIn.capacity() > 1024) std::vector<Client>().swap(takenIn);
    else takenIn.clear();
    return first;
}

void removeClient(RelayLoop& relay, Client& client) {
    if (client.pass.watched) unwatchSocket(relay.watch, client.connection.socket.handle);
    if (client.pass.hasDeadline) removeDeadline(relay.deadlines, client.pass.deadline);
    if (client.connection.tls) --relay.tls.sessions;
    if (deliveryOf(client.connection) == Delivery::WebSocketStream) --relay.framedReaders;
    closeConnection(client.connection);
    relay.clients.erase(client.pass.place);
}

}  // namespace quorvel
