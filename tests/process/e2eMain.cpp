// The end-to-end suites: the real server binary, native or under Wine, on a
// private host of the test's own.
//
//   quorvel_e2e_tests --server=PATH [--wine] [--server-arg=ARGUMENT...] [gtest flags]
//
// --server-arg gives every server the suite starts one more argument, so
// that a suite runs again with an option on.

#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // The TLS test clients write through OpenSSL, whose writes to a server
    // that has closed would raise SIGPIPE and end the suite; a failed write
    // is what those tests look for.
    std::signal(SIGPIPE, SIG_IGN);
    using quorvel::testing::serverTarget;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--server=", 0) == 0) serverTarget().program = argument.substr(9);
        if (argument == "--wine") serverTarget().underWine = true;
        if (argument.rfind("--server-arg=", 0) == 0) serverTarget().extraArguments.push_back(argument.substr(13));
    }
    if (serverTarget().program.empty()) {
        std::fprintf(stderr, "usage: %s --server=PATH [--wine]\n", argv[0]);
        return 2;
    }
    // Before anything starts a thread: this may start the program again on
    // a host of its own, with the Wine environment for the Wine suite.
    using quorvel::testing::WineEnvironment;
    if (!quorvel::testing::enterPrivateNetwork(serverTarget().underWine ? WineEnvironment::With
                                                                        : WineEnvironment::Without)) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    if (serverTarget().underWine && !quorvel::testing::prepareWine()) return 2;
    int result = RUN_ALL_TESTS();
    if (serverTarget().underWine) quorvel::testing::finishWine();
    return result;
}
