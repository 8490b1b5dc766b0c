// One sender, a text every few ms; how long until the last receiver has each.

#include "connecting.h"
#include "latency.h"
#include "output.h"
#include "receivers.h"
#include "scenarios.h"
#include "senders.h"
#include "serverStats.h"
#include "webSocketClient.h"

#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

void measureSparse(const Options& options, int senderFd, Receivers& receivers, TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample from = sampleServer(options.serverPids);
    sendPacedTexts(senderFd, 0, options.texts, std::chrono::milliseconds(options.intervalMs), Clock::now(), book);
    // Only texts the book still holds as sent are expected: 100 of them to 8 receivers make 800
    // deliveries, and a text whose send failed is not counted against the server.
    long long expected = sentCount(book) * options.receivers;
    awaitTexts(receivers, expected, 2000ms, 15s);
    // Taken before the receivers are stopped, so the measured span runs from just before the first
    // text to the end of the wait.
    ServerSample to = sampleServer(options.serverPids);
    stopReceivers(receivers);
    reportDeliveries(expected, receivers.texts.load(), from, to);
    reportLatency("text", book, mergedTally(receivers), options.receivers);
    reportServerCpu(from, to);
}

}  // namespace

int runSparse(const Options& options, const sockaddr_in& server) {
    report("receivers", static_cast<long long>(options.receivers));
    // The sender always over TCP; the receivers as browsers too.
    std::vector<int> fds = connectClients(server, 1);
    std::vector<int> receiving = connectReceivers(options, server, options.receivers);
    fds.insert(fds.end(), receiving.begin(), receiving.end());
    if (connectedAll(fds, static_cast<std::size_t>(options.receivers) + 1)) {
        TextBook book = makeTextBook(1, options.texts);
        Receivers receivers;
        addStream(receivers, fds[0], false);
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.receivers, 15s)) measureSparse(options, fds[0], receivers, book);
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

}  // namespace loadgen
