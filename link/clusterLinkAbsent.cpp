// The build without a NATS client (Windows): no link, and the server's
// options refuse --cluster.

#include "link/clusterLink.h"

namespace quorvel {

bool clusterLinkAvailable() {
    return false;
}

bool startClusterLink(const std::vector<std::string>&, const std::string&, RelayLoop&, std::string& whyNot) {
    whyNot = "this build has no cluster link";
    return false;
}

void publishPiece(std::string_view) {}

}  // namespace quorvel
