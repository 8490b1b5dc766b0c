// The build without a NATS client (Windows): no link, and the server's
// options refuse --cluster and the options that go with it.

#include "link/clusterLink.h"

namespace quorvel {

bool clusterLinkAvailable() {
    return false;
}

bool clusterCaUsable(const std::string&, std::string& why) {
    why = "this build has no cluster link";
    return false;
}

bool startClusterLink(ClusterLink&, const ClusterSettings&, RoomLink&, std::string& whyNot) {
    whyNot = "this build has no cluster link";
    return false;
}

void stopClusterLink(ClusterLink&) {}

}  // namespace quorvel
