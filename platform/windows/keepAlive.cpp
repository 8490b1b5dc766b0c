// Keepalive on Windows: SIO_KEEPALIVE_VALS sets when probing starts and how
// often it goes on (the number of probes is the system's own, ten since
// Vista); TCP_MAXRT bounds how long unacknowledged data is retransmitted.

#include "platform/keepAlive.h"

#include <mstcpip.h>

#include <algorithm>

namespace quorvel {
namespace {

// ws2ipdef.h's TCP_MAXRT, which this MinGW does not name.
constexpr int MostRetransmissionSeconds = 5;

}  // namespace

bool enableKeepAlive(SOCKET s, int seconds) {
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, seconds / 6);
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval) * 1000;
    DWORD returned = 0;
    bool taken = WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0;
    int maxRetransmission = seconds;
    taken = setsockopt(s, IPPROTO_TCP, MostRetransmissionSeconds, reinterpret_cast<const char*>(&maxRetransmission),
                       sizeof maxRetransmission) == 0 && taken;
    return taken;
}

}  // namespace quorvel
