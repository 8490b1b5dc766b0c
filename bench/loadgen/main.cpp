// The load of the relay benchmark (bench/run.sh). Connects clients to a relay
// on loopback, runs one scenario against it and prints what it measured as
// `key value` lines, along with the relay's CPU time and resident memory read
// from /proc. The same load runs against Quorvel and against ncat's broker.
//
//   quorvel_loadgen --scenario NAME --host 127.0.0.20 --port 8088
//                   --server-pid PID[,PID...] [options of the scenario]
//                   [--threads N] [--time-limit S] [--tls]
//                   [--websocket-port PORT] [--scrape ADDRESS:PORT]
//
// The scenarios are in the table below; bench/run.sh says which options each
// is given. With --tls every client speaks TLS (tlsClient.h); with
// --websocket-port the receivers of sparse and idle are browsers on that
// port (webSocketClient.h); with --scrape a scraper fetches the relay's
// figures beside the load (scraper.h). Linux only. It talks to loopback
// addresses only and refuses any other.

#include "options.h"
#include "output.h"
#include "scenarios.h"
#include "scraper.h"
#include "tlsClient.h"
#include "transport.h"
#include "webSocketClient.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace loadgen {
namespace {

constexpr Scenario Scenarios[] = {
    {"idle", runIdle},
    {"sparse", runSparse},
    {"chatter", runChatter},
    {"stuck", runStuckReader},
    {"stuck-readers", runStuckReaders},
    {"throughput", runThroughput},
    {"arrivals", runArrivals},
    {"tls-flood", runTlsFlood},
    {"tls-sessions", runTlsSessions},
};

int runScenario(const Options& options, const sockaddr_in& server) {
    report("scenario", options.scenario);
    for (const Scenario& scenario : Scenarios) {
        if (options.scenario == scenario.name) return scenario.run(options, server);
    }
    complain("unknown scenario: " + options.scenario);
    return 2;
}

// The scenario, with the scraper beside it when one was asked for.
int runWithScraper(const Options& options, const sockaddr_in& server) {
    sockaddr_in scraped{};
    if (options.scrape.empty() || !loopbackEndpoint(options.scrape, scraped)) return runScenario(options, server);
    Scraper scraper;
    startScraper(scraper, scraped, std::chrono::milliseconds(options.scrapeIntervalMs));
    int status = runScenario(options, server);
    stopScraper(scraper);
    return status;
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
    loadgen::Options options;
    sockaddr_in server{};
    if (!loadgen::parseOptions(argc, argv, options) || !loadgen::loopbackTarget(options, server)) return 2;
    loadgen::raiseDescriptorLimit();
    loadgen::prepareTransports();
    if (options.tls && !loadgen::useTlsTransport()) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    // The last word on boundedness: whatever happens, the run ends by then.
    alarm(static_cast<unsigned>(options.timeLimitSeconds));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = loadgen::runWithScraper(options, server);
    if (options.webSocketPort != 0) loadgen::report("webSocketFaults", loadgen::webSocketFaults());
    std::fflush(stdout);
    return status;
}
