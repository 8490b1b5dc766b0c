/*
 * Counts clients in and out, in total and by address key, when at least one limit is set. A client
 * that was admitted must be released once with the same peer address, or the counts drift.
 */
#include "relay/admission.h"

#include <cstdint>

namespace quorvel {
namespace {

bool limited(const AdmissionLimits& limits) {
    return limits.mostClients > 0 || limits.mostPerAddress > 0;
}

}  // namespace

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
    // FNV-1a over the sixteen bytes.
    std::uint64_t hash = 14695981039346656037ull;
    // The product wraps modulo 2^64, as unsigned arithmetic does.
    for (unsigned char byte : key) hash = (hash ^ byte) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
}

Admission admitClient(ClientCounts& counts, const Endpoint& peer) {
    const AdmissionLimits& limits = counts.limits;
    if (!limited(limits)) return Admitted;
    // Held from the checks through the increments, so that a concurrent release cannot change the
    // counts between them.
    std::lock_guard<std::mutex> lock(counts.countsLock);
    if (limits.mostClients > 0 && counts.clientCount >= limits.mostClients) return TooManyClients;
    if (limits.mostPerAddress > 0) {
        auto found = counts.perAddress.find(addressKey(peer));
        if (found != counts.perAddress.end() && found->second >= limits.mostPerAddress) return TooManyFromAddress;
    }
    ++counts.clientCount;
    // A new address starts from zero here.
    ++counts.perAddress[addressKey(peer)];
    return Admitted;
}

void releaseClient(ClientCounts& counts, const Endpoint& peer) {
    if (!limited(counts.limits)) return;
    std::lock_guard<std::mutex> lock(counts.countsLock);
    --counts.clientCount;
    auto found = counts.perAddress.find(addressKey(peer));
    // Dropping an address at zero keeps the map from growing with past clients.
    if (found != counts.perAddress.end() && --found->second <= 0) counts.perAddress.erase(found);
}

}  // namespace quorvel
