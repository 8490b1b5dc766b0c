// Full-speed senders and a timed probe, with or without a client that never
// reads: does a stuck reader cost the healthy receivers bytes or time?

#include "blastRun.h"
#include "output.h"
#include "scenarios.h"

#include <algorithm>

namespace loadgen {

int runStuckReader(const Options& options, const sockaddr_in& server) {
    int stuckReaders = std::min(options.stuckReaders, 1);
    report("stuckReader", static_cast<long long>(stuckReaders));
    report("receivers", static_cast<long long>(options.receivers));
    report("senders", static_cast<long long>(options.senders));
    BlastRun run;
    if (startBlastRun(options, server, stuckReaders, false, run)) {
        BlastOutcome outcome = blastAndDrain(options, run);
        stopReceivers(run.receivers);
        reportBlastDelivery(options, run, outcome);
        reportServerCpu(outcome.from, outcome.to);
    }
    closeBlastRun(run);
    return 0;
}

}  // namespace loadgen
