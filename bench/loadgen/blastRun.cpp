/*
 * Runs full-speed senders through the server beside clients that never read, and measures what the
 * healthy receivers get and how long a probe's timed texts take. startBlastRun connects and proves
 * service, blastAndDrain sends and waits, reportBlastDelivery compares the result with the
 * baseline, and closeBlastRun stops the receivers before closing the sockets. The BlastRun carries
 * the sockets, alphabets, book and receivers between them; it has to stay in place while
 * receiving, as the receivers may hold a pointer into it.
 */
#include "blastRun.h"

#include "connecting.h"
#include "latency.h"
#include "output.h"
#include "senders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// A client that never reads: the smallest receive buffer, so that the relay
// holds on to the bytes it does not take.
constexpr int StuckReceiveBuffer = 4096;
// The full-speed senders' send buffer, so that what is still on its way when
// they stop drains in a bounded time even at Quorvel's rate.
constexpr int BlastSendBuffer = 64 * 1024;

std::array<const std::vector<int>*, 4> groupsOf(const BlastRun& run) {
    return {&run.healthy, &run.stuck, &run.blasters, &run.probe};
}

bool connectBlastRun(const Options& options, const sockaddr_in& server, int stuckReaders, BlastRun& run) {
    run.healthy = connectClients(server, options.receivers);
    run.stuck = connectClients(server, stuckReaders, StuckReceiveBuffer);
    run.blasters = connectClients(server, options.senders, 0, BlastSendBuffer);
    run.probe = connectClients(server, 1);
    // One more for the probe. A single missing client fails the start, so run.probe[0] exists once
    // this has succeeded.
    std::size_t wanted = static_cast<std::size_t>(options.receivers + stuckReaders + options.senders + 1);
    std::vector<int> all;
    for (const std::vector<int>* group : groupsOf(run)) {
        all.insert(all.end(), group->begin(), group->end());
    }
    return connectedAll(all, wanted);
}

}  // namespace

bool startBlastRun(const Options& options, const sockaddr_in& server, int stuckReaders, bool tallyOrder,
                   BlastRun& run) {
    // 10 seconds at 50 ms make 200 texts; a run shorter than one interval still gets one.
    int probes = std::max(1, static_cast<int>(options.seconds * 1000.0 / options.intervalMs));
    if (!connectBlastRun(options, server, stuckReaders, run)) return false;
    run.alphabets = makeBlastAlphabets(options.senders);
    run.book = makeTextBook(1, probes);
    // Only the healthy streams are added with true, and it is their number that the waits for
    // texts count on. The stuck sockets are left out altogether, which is what keeps them unread.
    for (int fd : run.healthy) addStream(run.receivers, fd, true);
    for (int fd : run.blasters) addStream(run.receivers, fd, false);
    addStream(run.receivers, run.probe[0], false);
    // Set before the receivers start, so that no blast byte goes by untallied.
    if (tallyOrder) run.receivers.blastAlphabets = &run.alphabets;
    // Long enough for the blast, the drain after it and the wait after that.
    auto lasting = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.seconds + options.drainSeconds + options.afterSeconds + 60));
    startReceivers(run.receivers, run.book, receiverThreadCount(options), Clock::now() + lasting);
    return awaitServed(run.probe[0], run.receivers, options.receivers, 15s);
}

void closeBlastRun(BlastRun& run) {
    stopReceivers(run.receivers);
    for (const std::vector<int>* group : groupsOf(run)) closeAll(*group);
}

BlastOutcome blastAndDrain(const Options& options, BlastRun& run) {
    BlastOutcome outcome;
    std::this_thread::sleep_for(300ms);
    outcome.baseline = looseBytesNow(run.receivers);
    outcome.from = sampleServer(options.serverPids);
    // Sized once and not resized: each sender thread holds a reference to its element until the
    // joins below.
    std::vector<std::atomic<long long>> sentBy(run.blasters.size());
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + secondsOf(options.seconds);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < run.blasters.size(); ++i) {
        senders.emplace_back(blast, run.blasters[i], std::cref(run.alphabets), static_cast<int>(i), end,
                             std::ref(sentBy[i]));
    }
    std::chrono::microseconds interval = std::chrono::milliseconds(options.intervalMs);
    // Runs on this thread while the senders run on theirs, so the probe's texts meet the blast.
    sendPacedTexts(run.probe[0], 0, run.book.sequencesPerSender, interval, start, run.book);
    for (std::thread& sender : senders) sender.join();
    for (const std::atomic<long long>& sent : sentBy) outcome.sentBy.push_back(sent.load());
    for (long long sent : outcome.sentBy) outcome.bytesSent += sent;
    // What was still on its way when the senders stopped arrives later: from a
    // relay slowed by thousands of stuck readers, many seconds later.
    Clock::time_point stopped = Clock::now();
    // When the wait fails, drainSeconds stays -1, which the report prints as never.
    if (awaitLooseBytes(run.receivers, outcome.baseline, outcome.bytesSent,
                        std::chrono::milliseconds(options.drainQuietMs), std::chrono::seconds(options.drainSeconds))) {
        outcome.drainSeconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    }
    // Each probe text is due once at each healthy receiver: 200 texts to 50 receivers make 10000.
    awaitTexts(run.receivers, sentCount(run.book) * options.receivers, 500ms, 5s);
    outcome.to = sampleServer(options.serverPids);
    return outcome;
}

void reportBlastDelivery(const Options& options, const BlastRun& run, const BlastOutcome& outcome) {
    // Taken from the receiver that gained least, so one left behind lowers the share however well
    // the rest did.
    long long fewest = fewestGained(outcome.baseline, looseBytesNow(run.receivers));
    report("blastBytesSent", outcome.bytesSent);
    report("blastBytesFewestReceived", fewest);
    report("blastSharePercent", percentOf(static_cast<double>(fewest), static_cast<double>(outcome.bytesSent)));
    if (outcome.drainSeconds >= 0) report("blastDrainSeconds", outcome.drainSeconds);
    else report("blastDrainSeconds", std::string("never"));
    reportLatency("probe", run.book, mergedTally(run.receivers), options.receivers);
}

}  // namespace loadgen
