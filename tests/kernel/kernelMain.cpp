// Unit tests that touch the system run on a private host of their own, so
// that host names and ports are the test's.

#include "tests/support/privateNetwork.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!quorvel::testing::enterPrivateNetwork()) return 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
