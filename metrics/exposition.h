#pragma once
// The relay's figures in the Prometheus text exposition format (version
// 0.0.4): each with its HELP and TYPE, read from the relay's counters, its
// budget and its link as they are, without holding up the relay.

#include "link/clusterLink.h"
#include "relay/relayLoop.h"

#include <string>

namespace quorvel {

struct MetricsSources {
    RelayLoop& relay;
    ClusterLink* link = nullptr;  // none without --cluster
    std::string version;
};

std::string exposition(MetricsSources& sources);

}  // namespace quorvel
