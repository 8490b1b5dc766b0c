#pragma once
// The command line of the cluster load: relays on hosts of a test network
// (scripts/test-network.sh), one sender on the first, receivers dealt to
// them all in turn.

#include "../loadgen/serverStats.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <vector>

namespace clusterload {

struct Options {
    std::vector<sockaddr_in> relays;  // the first holds the sender
    int port = 8088;
    loadgen::ServerProcesses serverPids;  // the relays', for their CPU time
    int receivers = 10;
    int texts = 300;
    int intervalMs = 5;
    int threads = 0;  // receiving threads per receiver process; 0: chosen
    int timeLimitSeconds = 150;
};

// false, with a complaint, when an option is unknown, lacks its value, is out
// of range, or names a relay outside the test network's hosts
// (198.18.0.0/15 beyond the tester's own 198.18.0.0/24).
bool parseOptions(int argc, char** argv, Options& options);

}  // namespace clusterload
