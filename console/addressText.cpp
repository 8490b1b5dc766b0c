#include "console/addressText.h"

#include "console/reportLine.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace quorvel {
namespace {

// Set before the threads that write lines start; atomic only so that a test
// that turns it on and off again makes no data race.
std::atomic<bool> portsShown{false};

std::string dotted(const Endpoint& endpoint) {
    // The bytes in network order: the most significant first.
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text.push_back('.');
        text.append(std::to_string(endpoint.address[static_cast<std::size_t>(i)]));
    }
    return text;
}

// The first longest run of at least two zero groups: where "::" stands.
struct ZeroRun {
    int start = -1;
    int length = 0;
};

ZeroRun longestZeroRun(const unsigned (&groups)[8]) {
    ZeroRun best;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        // Strictly longer, so the first of equal runs wins: groups 1,0,0,2,0,0,3,4 give {1, 2} and
        // the text 1::2:0:0:3:4. A lone zero group is written as 0.
        if (end - i >= 2 && end - i > best.length) best = ZeroRun{i, end - i};
        i = end;
    }
    return best;
}

// ::ffff:0:0/96, the IPv4-mapped addresses, which RFC 5952 (section 5)
// writes with their last 32 bits as an IPv4 address: ::ffff:192.0.2.1.
bool isMappedIPv4(const Endpoint& endpoint) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(std::begin(prefix), std::end(prefix), endpoint.address.begin());
}

std::string rfc5952(const Endpoint& endpoint) {
    if (isMappedIPv4(endpoint)) {
        Endpoint ipv4;
        std::copy(endpoint.address.begin() + 12, endpoint.address.end(), ipv4.address.begin());
        return "::ffff:" + dotted(ipv4);
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<unsigned>(endpoint.address[2 * i]) << 8 | endpoint.address[2 * i + 1];
    }
    const ZeroRun run = longestZeroRun(groups);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == run.start) {
            text.append("::");
            i += run.length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text.push_back(':');
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (groups[i] >> shift) & 0xF;
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            text.push_back(digits[digit]);
        }
    }
    return text;
}

}  // namespace

std::string addressText(const Endpoint& endpoint) {
    return endpoint.family == AddressFamily::IPv4 ? dotted(endpoint) : rfc5952(endpoint);
}

void showPeerPorts(bool shown) {
    portsShown.store(shown, std::memory_order_relaxed);
}

std::string peerText(const Endpoint& peer) {
    if (!portsShown.load(std::memory_order_relaxed)) return addressText(peer);
    std::string port = ":" + std::to_string(peer.port);
    // The brackets keep the port's colon apart from those of the IPv6 address.
    return peer.family == AddressFamily::IPv6 ? "[" + addressText(peer) + "]" + port : addressText(peer) + port;
}

void writeResetLine(const Endpoint& peer) {
    if (!portsShown.load(std::memory_order_relaxed)) {
        writeReportLine({"Connection hardly closed"});
        return;
    }
    writeReportLine({"Connection hardly closed: ", peerText(peer)});
}

}  // namespace quorvel
