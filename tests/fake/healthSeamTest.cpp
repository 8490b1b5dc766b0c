// The relay's health for the metrics: it makes a pass once woken, unless
// something holds its thread.

#include "metrics/metricsServer.h"
#include "relay/relayLoop.h"
#include "tests/fake/fakePlatform.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The relay thread, as far as the health check sees it: one turn each time
// the watch is woken, until told to end.
struct RelayThread {
    RelayLoop& relay;
    std::atomic<bool> ending{false};
    int seen = fake::wakes();  // before the thread starts, so that no wake is missed
    std::thread thread{[this] {
        while (!ending) {
            if (fake::wakes() == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = fake::wakes();
            relayTurn(relay, 0);
        }
    }};

    ~RelayThread() {
        ending = true;
        thread.join();
    }
};

TEST(Health, isGoodWhileTheRelayMakesPassesAndBadWhileItsThreadIsHeld) {
    fake::resetAll();
    RelayLoop relay;
    RelayThread running{relay};
    EXPECT_TRUE(relayMakesPasses(relay, 2000ms));
    {
        // A pass that does not end: the list is held, as a pass holds it.
        std::lock_guard<std::mutex> held(relay.clientListLock);
        EXPECT_FALSE(relayMakesPasses(relay, 200ms));
    }
    EXPECT_TRUE(relayMakesPasses(relay, 2000ms));
}

}  // namespace
}  // namespace quorvel::testing
