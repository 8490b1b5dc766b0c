#pragma once
// What the relay takes and how often, from its own constants: a pass takes at
// most one piece of ReceiveBufferSize bytes from each sender and is followed
// by a pause of at least RelayPause.

#include "relay/client.h"
#include "relay/relayLoop.h"

#include <chrono>
#include <cstddef>

namespace loadgen {

constexpr std::size_t PieceSize = quorvel::ReceiveBufferSize;

// The most one sender can get through the relay in a second.
constexpr double CeilingBytesPerSecond =
    static_cast<double>(PieceSize) / std::chrono::duration<double>(quorvel::RelayPause).count();

}  // namespace loadgen
