/*
 * Turns the command line into an Options, stopping at the first thing it refuses. Arguments are
 * taken as name and value pairs, the numbers are then checked together, and the relay list is
 * parsed last, because each relay address is stored with the port, which may stand anywhere on the
 * line. The caller must not use the Options after a false, since fields set before the failure
 * stay set.
 */
#include "clusterOptions.h"

#include "../loadgen/output.h"
#include "../loadgen/serverStats.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace clusterload {
namespace {

using loadgen::complain;

// The test network's hosts: 198.18.0.0/15, but not the tester's /24.
bool onTestNetworkHost(const in_addr& address) {
    std::uint32_t host = ntohl(address.s_addr);
    return (host >> 17) == (0xC612u >> 1) && (host >> 8) != 0xC61200u;
}

bool parseRelays(const std::string& text, int port, std::vector<sockaddr_in>& relays) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        // The cast loses nothing, because parseOptions has already held the port to 1 to 65535.
        relay.sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, item.c_str(), &relay.sin_addr) != 1 || !onTestNetworkHost(relay.sin_addr)) {
            complain("refusing a relay that is no host of the test network: " + item);
            return false;
        }
        relays.push_back(relay);
    }
    return !relays.empty();
}

// Takes decimal digits up to 1000000 and leaves number alone on failure. "5ms" fails on the rest
// after the digits and an empty text on having none; a value too long for strtol comes back as its
// limit and fails the range check.
bool parseWhole(const std::string& text, int& number) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || value < 0 || value > 1000000) return false;
    number = static_cast<int>(value);
    return true;
}

bool takeOption(Options& options, std::string& relays, const std::string& name, const std::string& value) {
    if (name == "--relays") relays = value;
    else if (name == "--server-pid") return loadgen::parsePids(value, options.serverPids);
    else if (name == "--port") return parseWhole(value, options.port);
    else if (name == "--receivers") return parseWhole(value, options.receivers);
    else if (name == "--texts") return parseWhole(value, options.texts);
    else if (name == "--interval-ms") return parseWhole(value, options.intervalMs);
    else if (name == "--threads") return parseWhole(value, options.threads);
    else if (name == "--time-limit") return parseWhole(value, options.timeLimitSeconds);
    else return false;
    return true;
}

// Every load stays bounded in clients and in time.
bool inRange(const Options& options) {
    // A thread count of 0 passes, as it means that each child picks its own.
    return options.receivers >= 1 && options.receivers <= 50000 && options.texts >= 1 && options.texts <= 10000 &&
           options.intervalMs >= 1 && options.threads <= 64 && options.timeLimitSeconds >= 1 &&
           options.timeLimitSeconds <= 600 && options.port >= 1 && options.port <= 65535;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options) {
    std::string relays;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!takeOption(options, relays, argv[i], argv[i + 1])) {
            complain(std::string("bad option: ") + argv[i] + " " + argv[i + 1]);
            return false;
        }
    }
    // argc counts the program's name, so whole pairs make it odd. With argc 4 the loop takes
    // arguments 1 and 2 and leaves argument 3 without a value.
    if (argc % 2 == 0) {
        complain(std::string("option without a value: ") + argv[argc - 1]);
        return false;
    }
    if (!inRange(options)) {
        complain("an option is out of range");
        return false;
    }
    if (options.serverPids.empty()) {
        complain("--server-pid is needed");
        return false;
    }
    return parseRelays(relays, options.port, options.relays);
}

}  // namespace clusterload
