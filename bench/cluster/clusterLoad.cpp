// The cluster load of bench/cluster/run.sh: one sender on the first relay, a
// 64-byte timed text every few ms, and receivers dealt in turn to every
// relay of a test network (scripts/test-network.sh), all of one room or one
// relay alone. A text's latency runs from its send until the last receiver,
// on any relay, has it. Prints `key value` lines as bench/loadgen does, and
// the relays' CPU time from /proc.
//
//   quorvel_cluster_load --relays ADDRESS[,ADDRESS...] --server-pid PID[,PID...]
//                        --receivers N [--texts 300] [--interval-ms 5]
//                        [--port 8088] [--threads N] [--time-limit S]
//
// Linux only. It talks only to the test network's hosts (198.18.0.0/15
// beyond the tester's 198.18.0.0/24) and refuses any other address.

#include "clusterOptions.h"
#include "receiverProcesses.h"
#include "roomClients.h"

#include "../loadgen/connecting.h"
#include "../loadgen/latency.h"
#include "../loadgen/output.h"
#include "../loadgen/senders.h"
#include "../loadgen/serverStats.h"
#include "../loadgen/texts.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace clusterload {
namespace {

using loadgen::Clock;
using loadgen::report;
using namespace std::chrono_literals;

// The sender's own address: the tester's, apart from its receivers'.
constexpr const char* SenderSource = "198.18.0.1";
// A run whose latency grows by more than this from its first texts to its
// last has not kept up with the sender.
constexpr double KeptUpGrowthMs = 50;

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

sockaddr_in senderSource() {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, SenderSource, &source.sin_addr);
    return source;
}

// Until every receiver has the check text, sent once a second: the relays
// have then taken every receiver in, and the room carries texts between them.
bool settle(int senderFd, std::vector<ReceiverProcess>& children) {
    for (int round = 0; round < 60; ++round) {
        if (!loadgen::sendWhole(senderFd, loadgen::CheckText, loadgen::CheckTextSize, Clock::now() + 1s)) return false;
        if (allServed(children, 1s)) return true;
    }
    return false;
}

// The latency of the first and of the last tenth of the texts: one that
// grows through the run is a relay that falls behind its sender.
void reportGrowth(const loadgen::TextBook& book, const loadgen::Tally& tally, int receivers) {
    std::vector<double> latenciesMs;
    for (std::size_t i = 0; i < book.sentNs.size(); ++i) {
        if (book.sentNs[i] < 0 || tally.reached[i] < receivers) continue;
        latenciesMs.push_back(static_cast<double>(tally.lastArrivalNs[i] - book.sentNs[i]) / 1e6);
    }
    std::size_t tenth = latenciesMs.size() / 10;
    if (tenth == 0) return;
    double first = loadgen::percentile({latenciesMs.begin(), latenciesMs.begin() + tenth}, 0.5);
    double last = loadgen::percentile({latenciesMs.end() - tenth, latenciesMs.end()}, 0.5);
    report("textFirstTenthP50Ms", first);
    report("textLastTenthP50Ms", last);
    report("textGrowthMs", last - first);
    report("keptUp", static_cast<long long>(last - first <= KeptUpGrowthMs && tally.badTexts == 0 ? 1 : 0));
}

void measure(const Options& options, int senderFd, std::vector<ReceiverProcess>& children) {
    std::this_thread::sleep_for(300ms);
    loadgen::TextBook book = loadgen::makeTextBook(1, options.texts);
    loadgen::ServerSample from = loadgen::sampleServer(options.serverPids);
    tellGo(children);
    loadgen::sendPacedTexts(senderFd, 0, options.texts, std::chrono::milliseconds(options.intervalMs), Clock::now(),
                            book);
    loadgen::Tally tally = collectTallies(children, book.sentNs.size(), 120s);
    loadgen::ServerSample to = loadgen::sampleServer(options.serverPids);
    loadgen::reportLatency("text", book, tally, options.receivers);
    reportGrowth(book, tally, options.receivers);
    loadgen::reportServerCpu(from, to);
}

int run(const Options& options) {
    report("relays", static_cast<long long>(options.relays.size()));
    report("receivers", static_cast<long long>(options.receivers));
    std::vector<ReceiverProcess> children = startReceiverProcesses(options);
    int senderFd = connectClient(senderSource(), options.relays.front());
    int connected = awaitConnected(children, 120s);
    report("connected", static_cast<long long>(connected + (senderFd >= 0 ? 1 : 0)));
    bool served = senderFd >= 0 && connected == options.receivers && settle(senderFd, children);
    report("served", static_cast<long long>(served ? 1 : 0));
    if (served) measure(options, senderFd, children);
    endReceiverProcesses(children);
    if (senderFd >= 0) close(senderFd);
    return 0;
}

}  // namespace
}  // namespace clusterload

int main(int argc, char** argv) {
    clusterload::Options options;
    if (!clusterload::parseOptions(argc, argv, options)) return 2;
    clusterload::raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN);
    // The last word on boundedness: whatever happens, the run ends by then.
    alarm(static_cast<unsigned>(options.timeLimitSeconds));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = clusterload::run(options);
    std::fflush(stdout);
    return status;
}
