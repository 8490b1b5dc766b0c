#pragma once
// Receiving: several threads, each an epoll loop over its share of the
// clients. A counted client's stream is cut into timed texts and loose bytes;
// a drained one is only read, so that it never becomes a stuck reader itself.

#include "blastBytes.h"
#include "texts.h"
#include "timing.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace loadgen {

struct Stream {
    int fd = -1;
    bool counted = false;
    std::size_t textFill = 0;
    char text[TextSize] = {};
    std::atomic<long long> looseBytes{0};
    std::atomic<bool> closed{false};
    // Watched for room rather than for bytes: its transport has to send
    // before it reads on. Its receiving thread's alone.
    bool awaitsWritable = false;
    // Read only once the receiving threads have stopped.
    BlastTally blast;
};

// What one receiving thread has seen, by text key: how many clients got the
// text and when the last of them did.
struct Tally {
    std::vector<int> reached;
    std::vector<long long> lastArrivalNs;
    long long badTexts = 0;
};

struct Receivers {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<Tally> tallies;
    std::vector<std::thread> threads;
    const TextBook* book = nullptr;
    // When set, the loose bytes of counted streams are tallied by sender.
    const BlastAlphabets* blastAlphabets = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<long long> texts{0};
};

void addStream(Receivers& receivers, int fd, bool counted);
void startReceivers(Receivers& receivers, const TextBook& book, int threadCount, Clock::time_point deadline);
void stopReceivers(Receivers& receivers);

Tally mergedTally(const Receivers& receivers);

// The loose bytes of each counted stream so far, in the order of the streams.
std::vector<long long> looseBytesNow(const Receivers& receivers);

// What each counted client got beyond its baseline: the least of them.
long long fewestGained(const std::vector<long long>& baseline, const std::vector<long long>& now);

// Sends the check text until every counted client has it. A client the server
// has not taken in yet would miss a text, so this proves that all are served.
bool awaitServed(int senderFd, const Receivers& receivers, int expected, std::chrono::seconds patience);

// Waits until the receivers have seen target timed texts, or nothing more
// arrives for a while, or the cap is reached: whatever comes first.
void awaitTexts(const Receivers& receivers, long long target, std::chrono::milliseconds quietLimit,
                std::chrono::seconds cap);

// Waits until every counted client has target loose bytes beyond its
// baseline (true), or nothing arrives for a while, or the cap.
bool awaitLooseBytes(const Receivers& receivers, const std::vector<long long>& baseline, long long target,
                     std::chrono::milliseconds quietLimit, std::chrono::seconds cap);

}  // namespace loadgen
