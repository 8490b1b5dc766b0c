#pragma once
// The server's CPU time and resident memory, read from /proc. Under Wine the
// server is the program's process and its wineserver, which holds the
// sockets; in front of a bridge (websockify, which makes a process for each
// client) the relay and the bridge with every process it made: every figure
// is the sum over the given processes, a bridge's memory its processes'
// proportional shares.

#include "timing.h"

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

// A server process, and whether the processes it made count with it, as
// they are at each sample: a bridge's.
struct ServerProcess {
    pid_t pid = 0;
    bool withDescendants = false;
};
using ServerProcesses = std::vector<ServerProcess>;

// The server processes named on the command line: pids, comma-separated,
// each followed by '+' when its descendants count with it.
bool parsePids(const std::string& text, ServerProcesses& pids);

struct ServerSample {
    bool alive = false;  // every process named was there
    double cpuSeconds = 0;
    long long residentKiB = 0;
    // Of those, the processes named with '+' and their descendants.
    double bridgeCpuSeconds = 0;
    long long bridgeProcesses = 0;
    Clock::time_point at;
};

ServerSample sampleServer(const ServerProcesses& pids);

double cpuPercent(const ServerSample& from, const ServerSample& to);

// serverAlive, serverCpuSeconds, measuredSeconds and serverCpuPercent between
// the two samples; with a bridge, bridgeCpuPercent (its part of the server's)
// and bridgeProcesses too.
void reportServerCpu(const ServerSample& from, const ServerSample& to);

// expectedDeliveries, deliveries, deliveredPercent and
// serverCpuMsPer1000Deliveries: a delivery is one timed text to one client,
// the server's CPU time that between the two samples.
void reportDeliveries(long long expected, long long delivered, const ServerSample& from, const ServerSample& to);

// Samples the server's resident memory every few milliseconds on a thread of
// its own, for the peak of a load whose memory rises and falls again.
struct MemoryWatch {
    ServerProcesses pids;
    std::thread sampler;
    std::atomic<bool> stopping{false};
    std::atomic<long long> peakKiB{0};
    // Whether every sample found every process.
    std::atomic<bool> alwaysAlive{true};
};

void startMemoryWatch(MemoryWatch& watch, const ServerProcesses& pids);
void stopMemoryWatch(MemoryWatch& watch);

}  // namespace loadgen
