#include "relay/admission.h"

#include <cstring>

namespace quorvel {
namespace {

bool limited(const AdmissionLimits& limits) {
    return limits.mostClients > 0 || limits.mostPerAddress > 0;
}

std::uint32_t key(const sockaddr_in& peer) {
    std::uint32_t address;
    std::memcpy(&address, &peer.sin_addr, sizeof address);
    return address;
}

}  // namespace

Admission admitClient(ClientCounts& counts, const sockaddr_in& peer) {
    const AdmissionLimits& limits = counts.limits;
    if (!limited(limits)) return Admitted;
    std::lock_guard<std::mutex> lock(counts.countsLock);
    if (limits.mostClients > 0 && counts.clientCount >= limits.mostClients) return TooManyClients;
    if (limits.mostPerAddress > 0) {
        auto found = counts.perAddress.find(key(peer));
        if (found != counts.perAddress.end() && found->second >= limits.mostPerAddress) return TooManyFromAddress;
    }
    ++counts.clientCount;
    ++counts.perAddress[key(peer)];
    return Admitted;
}

void releaseClient(ClientCounts& counts, const sockaddr_in& peer) {
    if (!limited(counts.limits)) return;
    std::lock_guard<std::mutex> lock(counts.countsLock);
    --counts.clientCount;
    auto found = counts.perAddress.find(key(peer));
    if (found != counts.perAddress.end() && --found->second <= 0) counts.perAddress.erase(found);
}

}  // namespace quorvel
