// Times the relay's pause as the server makes it: the platform's sleep for
// RelayPause, after the same process set-up. Built for Linux and for Windows,
// so that the pause can be seen under Wine too, apart from the work of a pass.

#include "platform/process.h"
#include "relay/relayLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int Pauses = 1000;

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main() {
    quorvel::prepareProcess();
    std::vector<double> pauses;
    pauses.reserve(Pauses);
    for (int i = 0; i < Pauses; ++i) {
        auto start = std::chrono::steady_clock::now();
        quorvel::sleepAtLeast(quorvel::RelayPause);
        pauses.push_back(milliseconds(std::chrono::steady_clock::now() - start));
    }
    std::sort(pauses.begin(), pauses.end());
    auto at = [&](double share) { return pauses[static_cast<std::size_t>(share * (Pauses - 1))]; };
    std::printf("pauseMinMs %.4f\npauseP50Ms %.4f\npauseP99Ms %.4f\npauses %d\n", pauses.front(), at(0.5), at(0.99),
                Pauses);
}
