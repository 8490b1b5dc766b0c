// A flood of TLS connections that never become clients beside a chatting
// TLS room: the flood connects --flood-per-second times a second for
// --seconds, each connection sending a canned ClientHello and resetting
// (--flood hello) or saying nothing until the flood ends (--flood silent;
// tests/support/handshakeFlood.h). Measured: whether every text of the chat
// arrives, its latency while the flood lasts, and the server's resident
// memory before, at its peak and --after-seconds after the flood. The lines
// the flood made on the server's console are bench/run.sh's to count.

#include "chatRoom.h"
#include "latency.h"
#include "output.h"
#include "scenarios.h"
#include "senders.h"
#include "serverStats.h"

#include "tests/support/handshakeFlood.h"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FloodCount;
using quorvel::testing::FloodKind;
using quorvel::testing::FloodPlan;

// Before the flood, the chat in its stride; after it, the chat goes on
// while the server gives back what the flood took.
constexpr auto ChatBeforeFlood = 500ms;

FloodPlan floodPlan(const Options& options, const sockaddr_in& server) {
    FloodPlan plan;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server.sin_addr, address, sizeof address);
    plan.serverAddress = address;
    plan.port = ntohs(server.sin_port);
    // Apart from the room's sources (connecting.h), which start at 127.0.1.1.
    plan.sourcePrefix = "127.0.250.";
    plan.kind = options.flood == "silent" ? FloodKind::Silent : FloodKind::HelloThenReset;
    plan.perSecond = options.floodPerSecond;
    plan.duration = std::chrono::duration_cast<std::chrono::milliseconds>(secondsOf(options.seconds));
    return plan;
}

void reportFlood(const FloodCount& count) {
    double seconds = std::chrono::duration<double>(count.took).count();
    report("floodConnected", static_cast<long long>(count.connected));
    report("floodFailed", static_cast<long long>(count.failed));
    report("floodSeconds", seconds);
    report("floodPerSecondMade", seconds > 0 ? static_cast<double>(count.connected + count.failed) / seconds : 0.0);
}

void reportMemory(const ServerSample& base, const MemoryWatch& watch, const ServerSample& after) {
    report("rssBaseMiB", static_cast<double>(base.residentKiB) / 1024.0);
    report("peakRssMiB", static_cast<double>(watch.peakKiB.load()) / 1024.0);
    report("rssAfterFloodMiB", static_cast<double>(after.residentKiB) / 1024.0);
    report("rssAfterAboveBaseMiB", static_cast<double>(after.residentKiB - base.residentKiB) / 1024.0);
}

// Of every text the room sent, before, during and after the flood: those
// that did not reach every other client.
long long textsLost(const TextBook& book, const Tally& tally, int receiversPerText) {
    long long lost = 0;
    for (std::size_t i = 0; i < book.sentNs.size(); ++i) {
        if (book.sentNs[i] >= 0 && tally.reached[i] < receiversPerText) ++lost;
    }
    return lost;
}

void measureFlood(const Options& options, const sockaddr_in& server, const std::vector<int>& chat,
                  Receivers& receivers, TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample base = sampleServer(options.serverPids);
    std::atomic<bool> stop{false};
    std::chrono::milliseconds interval(options.intervalMs);
    std::thread chatter(sendChatter, std::cref(chat), book.sequencesPerSender, interval, Clock::now(), std::ref(book),
                        &stop);
    std::this_thread::sleep_for(ChatBeforeFlood);
    MemoryWatch watch;
    startMemoryWatch(watch, options.serverPids);
    ServerSample from = sampleServer(options.serverPids);
    long long beginNs = nowNs();
    FloodCount count = floodHandshakes(floodPlan(options, server));
    long long endNs = nowNs();
    ServerSample to = sampleServer(options.serverPids);
    std::this_thread::sleep_for(secondsOf(options.afterSeconds));
    ServerSample after = sampleServer(options.serverPids);
    stopMemoryWatch(watch);
    stop.store(true);
    chatter.join();
    awaitTexts(receivers, sentCount(book) * (options.clients - 1), 2000ms, 15s);
    stopReceivers(receivers);
    reportFlood(count);
    reportMemory(base, watch, after);
    Tally tally = mergedTally(receivers);
    report("textsSent", sentCount(book));
    report("textsLost", textsLost(book, tally, options.clients - 1));
    // The latency of the texts sent while the flood lasted.
    reportLatency("chat", textsSentBetween(book, beginNs, endNs), tally, options.clients - 1);
    reportServerCpu(from, to);
}

}  // namespace

int runTlsFlood(const Options& options, const sockaddr_in& server) {
    report("flood", options.flood);
    report("floodPerSecond", static_cast<long long>(options.floodPerSecond));
    report("clients", static_cast<long long>(options.clients));
    report("receiversPerText", static_cast<long long>(options.clients - 1));
    // Rounds enough for the whole chat; it stops once the flood and its aftermath are done.
    double chatSeconds = options.seconds + options.afterSeconds + 5.0;
    int rounds = static_cast<int>(chatSeconds * 1000.0 / options.intervalMs);
    withChatRoom(options, server, rounds, [&](const std::vector<int>& chat, Receivers& receivers, TextBook& book) {
        measureFlood(options, server, chat, receivers, book);
    });
    return 0;
}

}  // namespace loadgen
