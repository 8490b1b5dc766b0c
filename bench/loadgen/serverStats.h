#pragma once
// The server's CPU time and resident memory, read from /proc. Under Wine the
// server is the program's process and its wineserver, which holds the
// sockets: every figure is the sum over the given processes.

#include "timing.h"

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

// The server processes named on the command line: pids, comma-separated.
bool parsePids(const std::string& text, std::vector<pid_t>& pids);

struct ServerSample {
    bool alive = false;
    double cpuSeconds = 0;
    long long residentKiB = 0;
    Clock::time_point at;
};

ServerSample sampleServer(const std::vector<pid_t>& pids);

double cpuPercent(const ServerSample& from, const ServerSample& to);

// serverAlive, serverCpuSeconds, measuredSeconds and serverCpuPercent between
// the two samples.
void reportServerCpu(const ServerSample& from, const ServerSample& to);

// expectedDeliveries, deliveries, deliveredPercent and
// serverCpuMsPer1000Deliveries: a delivery is one timed text to one client,
// the server's CPU time that between the two samples.
void reportDeliveries(long long expected, long long delivered, const ServerSample& from, const ServerSample& to);

// Samples the server's resident memory every few milliseconds on a thread of
// its own, for the peak of a load whose memory rises and falls again.
struct MemoryWatch {
    std::vector<pid_t> pids;
    std::thread sampler;
    std::atomic<bool> stopping{false};
    std::atomic<long long> peakKiB{0};
    // Whether every sample found every process.
    std::atomic<bool> alwaysAlive{true};
};

void startMemoryWatch(MemoryWatch& watch, const std::vector<pid_t>& pids);
void stopMemoryWatch(MemoryWatch& watch);

}  // namespace loadgen
