#include "server/stopping.h"

#include "console/reportLine.h"
#include "platform/process.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

void stopOnRequest(RelayLoop& relay) {
    waitForStopRequest();
    // A pass holds the list for its whole length: once it is ours, the pass
    // under way has ended and no other begins.
    relay.clientListLock.lock();
    stopTakingLines();
    drainConsole(StopPatience);
    if (std::uint64_t left = linesNotWritten(); left > 0) {
        std::fprintf(stderr, "quorvel: stopped; %llu console lines could not be written\n",
                     static_cast<unsigned long long>(left));
        std::fflush(stderr);
    }
    endProcess(0);
}

}  // namespace

bool stopWhenAsked(RelayLoop& relay) {
    try {
        std::thread(stopOnRequest, std::ref(relay)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace quorvel
