#include "options.h"

#include "blastBytes.h"
#include "output.h"
#include "serverStats.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace loadgen {
namespace {

// strtod stops at the first character it cannot use, so the whole text must be consumed: "5x" is
// refused, and so is an empty value, where the end stays at the start.
bool parseNumber(const std::string& text, double& number) {
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

bool takeNumber(Options& options, const std::string& name, double number) {
    int whole = static_cast<int>(number);
    if (name == "--port") options.port = whole;
    else if (name == "--clients") options.clients = whole;
    else if (name == "--receivers") options.receivers = whole;
    else if (name == "--senders") options.senders = whole;
    else if (name == "--texts") options.texts = whole;
    else if (name == "--interval-ms") options.intervalMs = whole;
    else if (name == "--seconds") options.seconds = number;
    else if (name == "--stuck-readers") options.stuckReaders = whole;
    else if (name == "--after-seconds") options.afterSeconds = number;
    else if (name == "--drain-seconds") options.drainSeconds = whole;
    else if (name == "--drain-quiet-ms") options.drainQuietMs = whole;
    else if (name == "--arrivals") options.arrivals = whole;
    else if (name == "--arrival-batch") options.arrivalBatch = whole;
    else if (name == "--batch-interval-ms") options.batchIntervalMs = whole;
    else if (name == "--connect-timeout-ms") options.connectTimeoutMs = whole;
    else if (name == "--stay") options.stay = whole;
    else if (name == "--flood-per-second") options.floodPerSecond = whole;
    else if (name == "--handshakes") options.handshakes = whole;
    else if (name == "--connect-threads") options.connectThreads = whole;
    else if (name == "--threads") options.threads = whole;
    else if (name == "--time-limit") options.timeLimitSeconds = whole;
    else if (name == "--websocket-port") options.webSocketPort = whole;
    else if (name == "--scrape-interval-ms") options.scrapeIntervalMs = whole;
    else return false;
    return true;
}

bool takeOption(Options& options, const std::string& name, const std::string& value) {
    if (name == "--scenario") options.scenario = value;
    else if (name == "--host") options.host = value;
    else if (name == "--flood") options.flood = value;
    else if (name == "--scrape") options.scrape = value;
    else if (name == "--server-pid") return parsePids(value, options.serverPids);
    else {
        double number = 0;
        return parseNumber(value, number) && takeNumber(options, name, number);
    }
    return true;
}

// The options without a value.
bool takeFlag(Options& options, const std::string& name) {
    if (name == "--tls") options.tls = true;
    else return false;
    return true;
}

// Every load stays bounded in clients and in time.
bool inRange(const Options& options) {
    bool clients = options.clients >= 2 && options.receivers >= 1 && options.senders >= 1 &&
                   options.senders <= MostBlastSenders && options.stuckReaders >= 0 && options.stuckReaders <= 20000;
    bool texts = options.texts >= 1 && options.intervalMs >= 1;
    bool times = options.seconds > 0 && options.seconds <= 60 && options.afterSeconds >= 0 &&
                 options.afterSeconds <= 30 && options.timeLimitSeconds > 0 && options.drainSeconds >= 1 &&
                 options.drainSeconds <= 120 && options.drainQuietMs >= 100 &&
                 options.drainQuietMs <= options.drainSeconds * 1000;
    bool arrivals = options.arrivals >= 1 && options.arrivals <= 50000 && options.arrivalBatch >= 1 &&
                    options.batchIntervalMs >= 1 && options.connectTimeoutMs >= 1 && options.connectTimeoutMs <= 10000;
    bool floods = (options.flood == "hello" || options.flood == "silent") && options.floodPerSecond >= 1 &&
                  options.floodPerSecond <= 20000 && options.handshakes >= 1 && options.handshakes <= 5000 &&
                  options.connectThreads >= 1 && options.connectThreads <= 64;
    bool ports = options.port > 0 && options.port < 65536 && options.webSocketPort >= 0 &&
                 options.webSocketPort < 65536 && options.webSocketPort != options.port;
    bool scrapes = options.scrapeIntervalMs >= 10 && options.scrapeIntervalMs <= 60000;
    return clients && texts && times && arrivals && floods && ports && scrapes;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc;) {
        if (takeFlag(options, argv[i])) {
            ++i;
        } else if (i + 1 == argc) {
            complain(std::string("option without a value: ") + argv[i]);
            return false;
        } else if (takeOption(options, argv[i], argv[i + 1])) {
            i += 2;
        } else {
            complain(std::string("bad option: ") + argv[i] + " " + argv[i + 1]);
            return false;
        }
    }
    // The newcomers of arrivals make their connects themselves, without
    // waiting, and count the first byte as served: they have no handshake.
    if (options.tls && options.scenario == "arrivals") {
        complain("--tls: the arrivals scenario has plain clients only");
        return false;
    }
    // Their rooms are of TLS clients; the floods' connections speak no TLS of their own.
    if (!options.tls && (options.scenario == "tls-flood" || options.scenario == "tls-sessions")) {
        complain("the " + options.scenario + " scenario needs --tls");
        return false;
    }
    // Browsers take part as receivers, beside a sender over TCP.
    if (options.webSocketPort != 0 && options.scenario != "sparse" && options.scenario != "idle") {
        complain("--websocket-port: the sparse and idle scenarios only");
        return false;
    }
    if (options.webSocketPort != 0 && options.tls) {
        complain("--websocket-port: its browsers speak plain TCP; not with --tls");
        return false;
    }
    sockaddr_in scraped{};
    if (!options.scrape.empty() && !loopbackEndpoint(options.scrape, scraped)) return false;
    if (options.serverPids.empty()) {
        complain("--server-pid is needed");
        return false;
    }
    bool sane = inRange(options);
    if (!sane) complain("an option is out of range");
    return sane;
}

bool loopbackTarget(const Options& options, sockaddr_in& server) {
    server = sockaddr_in{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(options.port));
    // inet_pton takes numeric addresses and resolves no names, so "localhost" is refused here.
    if (inet_pton(AF_INET, options.host.c_str(), &server.sin_addr) != 1) {
        complain("not an IPv4 address: " + options.host);
        return false;
    }
    if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) {
        complain("refusing a target outside 127.0.0.0/8: " + options.host);
        return false;
    }
    return true;
}

bool loopbackEndpoint(const std::string& text, sockaddr_in& endpoint) {
    std::string::size_type colon = text.rfind(':');
    double port = 0;
    if (colon == std::string::npos || !parseNumber(text.substr(colon + 1), port) || port < 1 || port > 65535) {
        complain("not ADDRESS:PORT: " + text);
        return false;
    }
    Options target;
    target.host = text.substr(0, colon);
    target.port = static_cast<int>(port);
    return loopbackTarget(target, endpoint);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges. A failure is not
    // reported; the old limit then stays in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int receiverThreadCount(const Options& options) {
    if (options.threads > 0) return options.threads;
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Half the cores, leaving the rest to the server and senders: 12 cores give 6 threads, 32 give
    // 8. hardware_concurrency may return 0 when the number is unknown, which the clamp turns into
    // 2.
    return std::clamp(cores / 2, 2, 8);
}

}  // namespace loadgen
