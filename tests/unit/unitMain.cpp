// Unit tests that touch the system run on a private host of their own, so
// that host names and ports are the test's.

#include "platform/posix/watch.h"
#include "tests/support/privateNetwork.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    if (!quorvel::testing::enterPrivateNetwork()) return 2;
    testing::InitGoogleTest(&argc, argv);
    // The watch's tests, with the multiplexer of a system that refuses epoll.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--portable-watch") == 0) quorvel::usePortableWatch();
    }
    return RUN_ALL_TESTS();
}
