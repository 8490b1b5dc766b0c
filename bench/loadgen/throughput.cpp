// One sender at full speed: the bytes per second each receiver gets, against
// the most the relay's own constants allow.

#include "connecting.h"
#include "output.h"
#include "receivers.h"
#include "relayLimits.h"
#include "scenarios.h"
#include "senders.h"
#include "serverStats.h"

#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

void measureThroughput(const Options& options, int senderFd, const Receivers& receivers) {
    std::this_thread::sleep_for(300ms);
    BlastAlphabets alphabets = makeBlastAlphabets(1);
    std::atomic<long long> bytesSent{0};
    Clock::time_point start = Clock::now();
    // One second to settle plus the measured time, so the sender runs for options.seconds + 1.
    Clock::time_point end = start + 1s + secondsOf(options.seconds);
    // The thread holds references to alphabets and bytesSent, both locals here, so it must be
    // joined before this function returns.
    std::thread sender(blast, senderFd, std::cref(alphabets), 0, end, std::ref(bytesSent));
    // The first second is for the pace to settle; the measure is what follows.
    std::this_thread::sleep_until(start + 1s);
    std::vector<long long> first = looseBytesNow(receivers);
    ServerSample from = sampleServer(options.serverPids);
    // Reading 50 ms before the end keeps the whole measured window within the time the sender is
    // still running.
    std::this_thread::sleep_until(end - 50ms);
    std::vector<long long> last = looseBytesNow(receivers);
    ServerSample to = sampleServer(options.serverPids);
    sender.join();
    double seconds = secondsBetween(from.at, to.at);
    std::vector<double> rates;
    // Pairs the two readings by index, one entry per receiver: from 1000000 to 3000000 bytes over
    // 2 s is a rate of 1000000. The seconds come from the server samples, each taken right after
    // its byte reading.
    for (std::size_t i = 0; i < first.size(); ++i) rates.push_back(static_cast<double>(last[i] - first[i]) / seconds);
    double median = percentile(rates, 0.5);
    // Counts the whole blast, the settling second included, so it does not match the rates times
    // the measured seconds.
    report("bytesSent", bytesSent.load());
    report("bytesPerSecondPerReceiver", median);
    report("fewestBytesPerSecond", percentile(rates, 0.0));
    report("ceilingBytesPerSecond", CeilingBytesPerSecond);
    report("ceilingPercent", percentOf(median, CeilingBytesPerSecond));
    // One sender's piece per pass: the time one pass of the relay takes.
    report("pieceBytes", static_cast<long long>(PieceSize));
    // A median of 50 pieces per second means 20 ms a pass; -1 stands for a median of zero.
    report("passPeriodMs", median > 0 ? 1000.0 * static_cast<double>(PieceSize) / median : -1.0);
    reportServerCpu(from, to);
}

}  // namespace

int runThroughput(const Options& options, const sockaddr_in& server) {
    report("receivers", static_cast<long long>(options.receivers));
    std::vector<int> fds = connectClients(server, options.receivers + 1);
    if (connectedAll(fds, static_cast<std::size_t>(options.receivers) + 1)) {
        // This scenario sends no timed texts, so a book with a single place is enough for
        // startReceivers.
        TextBook book = makeTextBook(1, 1);
        Receivers receivers;
        addStream(receivers, fds[0], false);
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.receivers, 15s)) measureThroughput(options, fds[0], receivers);
        // Runs whether or not the clients were served, and before closeAll, so the receivers are
        // told to stop while their sockets are still open.
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

}  // namespace loadgen
