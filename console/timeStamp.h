#pragma once
// The time a report line was made, as --timestamps puts it before the line:
// ISO 8601 in UTC, to the millisecond, and a blank, 25 bytes in all:
// "2026-12-20T15:04:05.123Z ". The milliseconds are cut, not rounded, so a
// stamp never lies ahead of its line.

#include <chrono>
#include <string>

namespace quorvel {

constexpr std::size_t TimeStampSize = 25;

void appendTimeStamp(std::string& out, std::chrono::system_clock::time_point when);

}  // namespace quorvel
