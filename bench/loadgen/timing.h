#pragma once
// The one clock of the load generator: texts carry its time, so that a
// receiver in the same process can take a latency from them.

#include <chrono>

namespace loadgen {

using Clock = std::chrono::steady_clock;

inline long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline Clock::duration secondsOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace loadgen
