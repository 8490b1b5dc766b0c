// The suites that need several hosts: a test network of the test's own (see
// scripts/test-network.sh) inside a private network, UTS and mount namespace,
// with NATS servers and relays on its hosts.
//
//   quorvel_cluster_tests [--server=PATH] [gtest flags]
//
// Exits with 77 (skipped) where the system lets no test network be made,
// such as without root.

#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testNetwork.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int Skipped = 77;

}  // namespace

int main(int argc, char** argv) {
    using quorvel::testing::serverTarget;
    // Before anything starts a thread: the namespaces are entered by this thread.
    if (!quorvel::testing::enterPrivateNetwork()) return 2;
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--server=", 0) == 0) serverTarget().program = argument.substr(9);
    }
    quorvel::testing::NetworkAvailability availability = quorvel::testing::testNetworkAvailability();
    if (!availability.available) {
        std::fprintf(stderr, "cluster tests %s: no test network here: %s\n", availability.refused ? "skipped" : "failed",
                     availability.reason.c_str());
        return availability.refused ? Skipped : 1;
    }
    return RUN_ALL_TESTS();
}
