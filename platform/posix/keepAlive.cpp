// Keepalive on Linux: SO_KEEPALIVE with its timings, and TCP_USER_TIMEOUT,
// without which a peer that vanished with texts on their way to it would be
// retransmitted to for some fifteen minutes.

#include "platform/keepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace quorvel {
namespace {

bool setOption(SOCKET s, int level, int name, int value) {
    return ::setsockopt(static_cast<int>(s), level, name, &value, sizeof value) == 0;
}

}  // namespace

bool enableKeepAlive(SOCKET s, int seconds) {
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, seconds / 6);
    bool taken = setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    taken = setOption(s, IPPROTO_TCP, TCP_KEEPIDLE, idle) && taken;
    taken = setOption(s, IPPROTO_TCP, TCP_KEEPINTVL, interval) && taken;
    taken = setOption(s, IPPROTO_TCP, TCP_KEEPCNT, 3) && taken;
    return setOption(s, IPPROTO_TCP, TCP_USER_TIMEOUT, std::max(seconds, idle + 3 * interval) * 1000) && taken;
}

}  // namespace quorvel
