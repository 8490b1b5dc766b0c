#pragma once
// The clients that send: timed texts at a pace, and blasts at full speed.

#include "blastBytes.h"
#include "texts.h"
#include "timing.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace loadgen {

// One text every interval, on its own socket, each stamped as it leaves.
void sendPacedTexts(int fd, int sender, int count, std::chrono::microseconds interval, Clock::time_point start,
                    TextBook& book);

// Many clients, each one text every interval, their turns spread evenly over
// it; for the given rounds, or until stop is set.
void sendChatter(const std::vector<int>& fds, int rounds, std::chrono::microseconds interval, Clock::time_point start,
                 TextBook& book, const std::atomic<bool>* stop = nullptr);

// The sender's blast bytes at full speed until the end, offered a piece of
// the relay's size at a time: never a text mark and never a zero byte.
void blast(int fd, const BlastAlphabets& alphabets, int sender, Clock::time_point end,
           std::atomic<long long>& bytesSent);

}  // namespace loadgen
