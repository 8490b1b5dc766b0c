#pragma once
// What the Windows watch tells beyond platform/watch.h, for its checks and
// the benchmarks.

#include "platform/watch.h"

#include <cstddef>

namespace quorvel {

// Whether the sockets driver's requests serve the watch, and how many
// requests it has (one per socket that had something lately, one per group
// of quiet ones).
bool watchingThroughDriver(const Watch& watch);
std::size_t watchRequests(const Watch& watch);

}  // namespace quorvel
