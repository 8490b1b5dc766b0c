#pragma once
// Finding clients that have vanished without a word (no FIN, no reset: a
// machine switched off, a network gone), so that their places come free.

#include "platform/sockets.h"

namespace quorvel {

// After half of seconds of silence the socket's peer is probed, three times
// in the other half; a peer that answers none is gone, and so is one that
// leaves data unacknowledged for seconds. Either way the next receive
// reports it (timed out or closed). True when the system took it all; the
// client is served either way.
bool enableKeepAlive(SOCKET s, int seconds);

}  // namespace quorvel
