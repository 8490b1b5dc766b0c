#pragma once
// The scenarios of the load generator, one file each. Each connects its
// clients, measures, reports `key value` lines and closes them again; 0
// unless the load itself could not run. main.cpp lists them by name.

#include "options.h"

#include <netinet/in.h>

namespace loadgen {

using RunScenario = int (*)(const Options& options, const sockaddr_in& server);

struct Scenario {
    const char* name;
    RunScenario run;
};

int runIdle(const Options& options, const sockaddr_in& server);
int runSparse(const Options& options, const sockaddr_in& server);
int runChatter(const Options& options, const sockaddr_in& server);
int runStuckReader(const Options& options, const sockaddr_in& server);
int runStuckReaders(const Options& options, const sockaddr_in& server);
int runThroughput(const Options& options, const sockaddr_in& server);
int runArrivals(const Options& options, const sockaddr_in& server);
int runTlsFlood(const Options& options, const sockaddr_in& server);
int runTlsSessions(const Options& options, const sockaddr_in& server);

}  // namespace loadgen
