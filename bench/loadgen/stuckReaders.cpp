// Many clients that never read beside healthy receivers, full-speed senders
// and a timed probe: how much memory the server holds for them at its peak,
// whether it survives, whether the healthy receivers still get every byte in
// order and in time; then the stuck readers leave, and how much of that
// memory the server gives back.

#include "blastRun.h"
#include "connecting.h"
#include "output.h"
#include "scenarios.h"

#include <thread>

namespace loadgen {
namespace {

// Every healthy receiver got every blast byte of every sender, in each
// sender's order.
bool everyByteInOrder(const BlastRun& run, const BlastOutcome& outcome) {
    bool whole = true;
    long long outOfOrder = 0;
    for (const auto& stream : run.receivers.streams) {
        if (!stream->counted) continue;
        outOfOrder += stream->blast.outOfOrder;
        for (std::size_t sender = 0; sender < outcome.sentBy.size(); ++sender) {
            whole = whole && stream->blast.bytesFrom[sender] == outcome.sentBy[sender];
        }
    }
    report("blastBytesOutOfOrder", outOfOrder);
    return whole && outOfOrder == 0;
}

bool healthyStreamClosed(const BlastRun& run) {
    for (const auto& stream : run.receivers.streams) {
        if (stream->counted && stream->closed.load()) return true;
    }
    return false;
}

void reportPeak(const Options& options, const MemoryWatch& watch, const ServerSample& before) {
    long long peak = watch.peakKiB.load();
    report("peakRssKiB", peak);
    report("peakRssMiB", static_cast<double>(peak) / 1024.0);
    if (options.stuckReaders > 0) {
        report("peakRssPerStuckReaderKiB",
               static_cast<double>(peak - before.residentKiB) / static_cast<double>(options.stuckReaders));
    }
}

// The stuck readers close; a while later, what the server still holds.
void measureAfterLeaving(const Options& options, BlastRun& run, const ServerSample& before) {
    closeAll(run.stuck);
    run.stuck.clear();
    std::this_thread::sleep_for(secondsOf(options.afterSeconds));
    ServerSample after = sampleServer(options.serverPids);
    report("rssAfterLeftKiB", after.residentKiB);
    report("rssAfterLeftMiB", static_cast<double>(after.residentKiB) / 1024.0);
    report("rssAfterLeftAboveBeforeKiB", after.residentKiB - before.residentKiB);
}

void measureStuckReaders(const Options& options, BlastRun& run) {
    ServerSample before = sampleServer(options.serverPids);
    report("rssBeforeKiB", before.residentKiB);
    MemoryWatch watch;
    startMemoryWatch(watch, options.serverPids);
    BlastOutcome outcome = blastAndDrain(options, run);
    stopMemoryWatch(watch);
    reportPeak(options, watch, before);
    // The healthy receivers go on reading, so that they never become stuck
    // readers themselves while the server is watched.
    measureAfterLeaving(options, run, before);
    bool alive = watch.alwaysAlive.load() && sampleServer(options.serverPids).alive;
    stopReceivers(run.receivers);
    report("blastInOrder", static_cast<long long>(everyByteInOrder(run, outcome) ? 1 : 0));
    reportBlastDelivery(options, run, outcome);
    reportServerCpu(outcome.from, outcome.to);
    report("survived", static_cast<long long>(alive && !healthyStreamClosed(run) ? 1 : 0));
}

}  // namespace

int runStuckReaders(const Options& options, const sockaddr_in& server) {
    report("stuckReaders", static_cast<long long>(options.stuckReaders));
    report("receivers", static_cast<long long>(options.receivers));
    report("senders", static_cast<long long>(options.senders));
    BlastRun run;
    if (startBlastRun(options, server, options.stuckReaders, true, run)) {
        measureStuckReaders(options, run);
    } else {
        report("survived", static_cast<long long>(sampleServer(options.serverPids).alive ? 1 : 0));
    }
    closeBlastRun(run);
    return 0;
}

}  // namespace loadgen
