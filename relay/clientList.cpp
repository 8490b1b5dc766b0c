#include "relay/clientList.h"

#include "platform/watch.h"
#include "relay/admission.h"

#include <iterator>
#include <vector>

namespace quorvel {

std::list<Client> clients;
std::mutex clientListLock;
BacklogBudget backlogBudget;

namespace {

// The accept loop's side: clients accepted since the relay last looked. The
// lock is held only to add one or to take them all, never during a pass.
std::mutex arrivalsLock;
std::vector<Client> arrivals;

std::vector<Client> takenIn;       // relay thread only: reused storage
std::uint64_t acceptedCount = 0;   // guarded by clientListLock

}  // namespace

void appendClient(Client client) {
    {
        std::lock_guard<std::mutex> lock(arrivalsLock);
        arrivals.push_back(std::move(client));
    }
    wakeWatcher();
}

void takeInArrivals() {
    {
        std::lock_guard<std::mutex> lock(arrivalsLock);
        takenIn.swap(arrivals);
    }
    for (Client& client : takenIn) {
        client.pass.acceptOrder = ++acceptedCount;
        clients.push_back(std::move(client));
        clients.back().pass.place = std::prev(clients.end());
        attachBacklog(clients.back().backlog, backlogBudget);
    }
    // A burst of arrivals leaves no large storage behind.
    if (takenIn.capacity() > 1024) std::vector<Client>().swap(takenIn);
    else takenIn.clear();
}

void removeClient(Client& client) {
    if (client.pass.watched) unwatchSocket(client.clientSocket);
    // A socket left open would hold its descriptor until the process ends.
    closesocket(client.clientSocket);
    releaseClient(client.peerAddress);
    clients.erase(client.pass.place);
}

}  // namespace quorvel
