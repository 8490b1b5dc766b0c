// Everyone talks: each client a text every interval, each text for all others.

#include "chatRoom.h"
#include "connecting.h"
#include "latency.h"
#include "output.h"
#include "receivers.h"
#include "scenarios.h"
#include "senders.h"
#include "serverStats.h"

#include <algorithm>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// Sends on the calling thread, then waits for the copies, so the two server samples span both
// sending and delivery.
void measureChatter(const Options& options, const std::vector<int>& fds, int rounds, Receivers& receivers,
                    TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample from = sampleServer(options.serverPids);
    sendChatter(fds, rounds, std::chrono::milliseconds(options.intervalMs), Clock::now(), book);
    // Counted from the texts sent, not from the rounds planned, and without the sender's own copy:
    // 20 clients with 10 texts each make 200 * 19 = 3800.
    long long expected = sentCount(book) * (options.clients - 1);
    awaitTexts(receivers, expected, 2000ms, 15s);
    ServerSample to = sampleServer(options.serverPids);
    // Stopped before the counts and tallies are read, so that these no longer change.
    stopReceivers(receivers);
    reportDeliveries(expected, receivers.texts.load(), from, to);
    reportLatency("text", book, mergedTally(receivers), options.clients - 1);
    reportServerCpu(from, to);
}

}  // namespace

int runChatter(const Options& options, const sockaddr_in& server) {
    // 5 seconds at 200 ms make 25 rounds, and at least one is run. The same number sizes the book
    // and drives the sending, so the two have to stay equal.
    int rounds = std::max(1, static_cast<int>(options.seconds * 1000.0 / options.intervalMs));
    report("clients", static_cast<long long>(options.clients));
    report("receiversPerText", static_cast<long long>(options.clients - 1));
    withChatRoom(options, server, rounds, [&](const std::vector<int>& fds, Receivers& receivers, TextBook& book) {
        measureChatter(options, fds, rounds, receivers, book);
    });
    return 0;
}

}  // namespace loadgen
