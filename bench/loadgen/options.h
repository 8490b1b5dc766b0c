#pragma once
// The load generator's command line.

#include "serverStats.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace loadgen {

struct Options {
    std::string scenario;
    std::string host = "127.0.0.20";
    int port = 8088;
    ServerProcesses serverPids;
    int clients = 1000;
    int receivers = 10;
    int senders = 8;
    int texts = 300;
    int intervalMs = 5;
    double seconds = 4.0;
    int stuckReaders = 1;
    double afterSeconds = 0;
    // After a blast: how long to wait for the bytes still on their way, and
    // how long without progress ends the wait early.
    int drainSeconds = 30;
    int drainQuietMs = 2000;
    int arrivals = 20000;
    int arrivalBatch = 200;
    int batchIntervalMs = 50;
    int connectTimeoutMs = 4000;
    int stay = 0;  // arrivals: 1 keeps each newcomer connected once served, so that the room grows
    // tls-flood: what each connection of the flood does (hello: a canned
    // ClientHello, then a reset; silent: nothing, until the flood ends), and
    // how many a second; tls-sessions: the handshakes held under way at once,
    // and of which kind (hello: waiting after a ClientHello; silent).
    std::string flood = "hello";
    int floodPerSecond = 1000;
    int handshakes = 256;
    int connectThreads = 1;  // tls-sessions: idle clients connected by this many threads side by side
    int threads = 0;
    int timeLimitSeconds = 120;
    bool tls = false;  // every client speaks TLS (tlsClient.h)
    // sparse and idle: the receivers join as browsers on this port of the
    // same address (webSocketClient.h); 0 for none.
    int webSocketPort = 0;
    // A scraper fetches GET /metrics from this ADDRESS:PORT every interval
    // while the scenario runs (scraper.h); empty for none.
    std::string scrape;
    int scrapeIntervalMs = 1000;
};

// false, with a complaint, when an option is unknown, lacks its value or is
// out of range.
bool parseOptions(int argc, char** argv, Options& options);

// The server's address, which must be on loopback: false, with a complaint,
// for any other.
bool loopbackTarget(const Options& options, sockaddr_in& server);

// The same for ADDRESS:PORT (--scrape).
bool loopbackEndpoint(const std::string& text, sockaddr_in& endpoint);

void raiseDescriptorLimit();

// How many threads share the receiving clients.
int receiverThreadCount(const Options& options);

}  // namespace loadgen
