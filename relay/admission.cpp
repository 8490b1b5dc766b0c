#include "relay/admission.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quorvel {
namespace {

AdmissionLimits limits;
// The accept loop counts in, the relay thread counts out.
std::mutex countsLock;
int clientCount = 0;
std::unordered_map<std::uint32_t, int> perAddress;

bool limited() {
    return limits.mostClients > 0 || limits.mostPerAddress > 0;
}

std::uint32_t key(const sockaddr_in& peer) {
    std::uint32_t address;
    std::memcpy(&address, &peer.sin_addr, sizeof address);
    return address;
}

}  // namespace

void setAdmissionLimits(AdmissionLimits chosen) {
    std::lock_guard<std::mutex> lock(countsLock);
    limits = chosen;
    clientCount = 0;
    perAddress.clear();
}

Admission admitClient(const sockaddr_in& peer) {
    if (!limited()) return Admitted;
    std::lock_guard<std::mutex> lock(countsLock);
    if (limits.mostClients > 0 && clientCount >= limits.mostClients) return TooManyClients;
    int& fromAddress = perAddress[key(peer)];
    if (limits.mostPerAddress > 0 && fromAddress >= limits.mostPerAddress) {
        if (fromAddress == 0) perAddress.erase(key(peer));
        return TooManyFromAddress;
    }
    ++clientCount;
    ++fromAddress;
    return Admitted;
}

void releaseClient(const sockaddr_in& peer) {
    if (!limited()) return;
    std::lock_guard<std::mutex> lock(countsLock);
    --clientCount;
    auto found = perAddress.find(key(peer));
    if (found != perAddress.end() && --found->second <= 0) perAddress.erase(found);
}

}  // namespace quorvel
