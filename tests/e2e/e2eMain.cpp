// The end-to-end suites: the real server binary, native or under Wine, in a
// private network of the test's own.
//
//   quorvel_e2e_tests --server=PATH [--wine] [gtest flags]

#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    using quorvel::testing::serverTarget;
    // Before anything starts a thread: the namespaces are entered by this thread.
    if (!quorvel::testing::enterPrivateNetwork()) return 2;
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--server=", 0) == 0) serverTarget().program = argument.substr(9);
        if (argument == "--wine") serverTarget().underWine = true;
    }
    if (serverTarget().program.empty()) {
        std::fprintf(stderr, "usage: %s --server=PATH [--wine]\n", argv[0]);
        return 2;
    }
    if (serverTarget().underWine && !quorvel::testing::prepareWine()) {
        std::fprintf(stderr, "could not create a Wine prefix\n");
        return 2;
    }
    int result = RUN_ALL_TESTS();
    if (serverTarget().underWine) quorvel::testing::finishWine();
    return result;
}
