#include "relay/clientList.h"

#include "platform/watch.h"

#include <iterator>

namespace quorvel {

std::list<Client> clients;
std::mutex clientListLock;

namespace {

std::uint64_t acceptedCount = 0;  // guarded by clientListLock

}  // namespace

void appendClient(Client client) {
    {
        std::lock_guard<std::mutex> lock(clientListLock);
        client.acceptOrder = ++acceptedCount;
        clients.push_back(std::move(client));
        clients.back().place = std::prev(clients.end());
    }
    wakeWatcher();
}

void removeClient(Client& client) {
    if (client.watched) unwatchSocket(client.clientSocket);
    // A socket left open would hold its descriptor until the process ends.
    closesocket(client.clientSocket);
    clients.erase(client.place);
}

}  // namespace quorvel
