// The suites that need several hosts: a test network of the test's own (see
// scripts/test-network.sh) inside a private network, UTS and mount namespace,
// with NATS servers and relays on its hosts.
//
//   quorvel_cluster_tests [--server=PATH [--wine]] [--server-on=HOST=PATH...] [gtest flags]
//
// With --wine the server is quorvel.exe: the run holds a Wine prefix of its
// own, and each relay host runs it in a Wine of the host's own over that
// prefix. --server-on gives the relays on HOST another program, run natively
// (the Linux build beside quorvel.exe, for a room of both builds). Exits with
// 77 (skipped) where the system lets no test network be made, such as
// without root.

#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testNetwork.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int Skipped = 77;

// The suite's own options into serverTarget(); false, having said why, when
// one is wrong.
bool takeOptions(int argc, char** argv) {
    using quorvel::testing::serverTarget;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--server=", 0) == 0) serverTarget().program = argument.substr(9);
        if (argument == "--wine") serverTarget().underWine = true;
        if (argument.rfind("--server-on=", 0) != 0) continue;
        std::string given = argument.substr(12);
        std::size_t equals = given.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == given.size()) {
            std::fprintf(stderr, "%s: --server-on takes HOST=PATH\n", argv[0]);
            return false;
        }
        serverTarget().programOnHost[given.substr(0, equals)] = given.substr(equals + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using quorvel::testing::serverTarget;
    if (!takeOptions(argc, argv)) return 2;
    // Before anything starts a thread: the namespaces are entered by this thread.
    using quorvel::testing::WineEnvironment;
    if (!quorvel::testing::enterPrivateNetwork(serverTarget().underWine ? WineEnvironment::With
                                                                        : WineEnvironment::Without)) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    if (serverTarget().underWine && !quorvel::testing::prepareWine()) return 2;
    quorvel::testing::NetworkAvailability availability = quorvel::testing::testNetworkAvailability();
    if (!availability.available) {
        std::fprintf(stderr, "cluster tests %s: no test network here: %s\n", availability.refused ? "skipped" : "failed",
                     availability.reason.c_str());
        return availability.refused ? Skipped : 1;
    }
    return RUN_ALL_TESTS();
}
