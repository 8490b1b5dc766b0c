// Connected clients that do nothing: the server's CPU while they sit, and the
// memory each costs beyond the empty server.

#include "connecting.h"
#include "output.h"
#include "receivers.h"
#include "scenarios.h"
#include "serverStats.h"
#include "webSocketClient.h"

#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// The receivers keep reading while two samples bracket a sleep of options.seconds, so the CPU
// reported is that of the idle span alone. Memory is the last sample less the one taken before
// connecting: 10000 KiB more for 1000 clients gives 10240 bytes per client.
void measureIdle(const Options& options, const ServerSample& empty) {
    std::this_thread::sleep_for(1s);  // the connects' aftermath settles
    ServerSample from = sampleServer(options.serverPids);
    std::this_thread::sleep_for(secondsOf(options.seconds));
    ServerSample to = sampleServer(options.serverPids);
    reportServerCpu(from, to);
    report("rssKiB", to.residentKiB);
    report("rssPerClientBytes", static_cast<double>(to.residentKiB - empty.residentKiB) * 1024.0 / options.clients);
}

}  // namespace

int runIdle(const Options& options, const sockaddr_in& server) {
    report("clients", static_cast<long long>(options.clients));
    ServerSample empty = sampleServer(options.serverPids);
    report("rssEmptyKiB", empty.residentKiB);
    // The first, which sends the check text, always over TCP; the others as
    // browsers too.
    std::vector<int> fds = connectClients(server, 1);
    std::vector<int> idle = connectReceivers(options, server, options.clients - 1);
    fds.insert(fds.end(), idle.begin(), idle.end());
    if (connectedAll(fds, static_cast<std::size_t>(options.clients))) {
        TextBook book = makeTextBook(1, 1);
        Receivers receivers;
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.clients - 1, 15s)) measureIdle(options, empty);
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

}  // namespace loadgen
