#pragma once
// The command line. Without options the server runs as it always has: port
// 8088 on the second address of the host's name, no limits, never exiting.
// Everything here is opt-in.

#include "link/clusterLink.h"
#include "platform/endpoint.h"
#include "relay/accessList.h"
#include "relay/relayLoop.h"
#include "tls/tlsCredentials.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

constexpr std::uint16_t ServerPort = 8088;

struct Options {
    std::uint16_t port = ServerPort;
    bool bindGiven = false;
    Endpoint bindAddress;      // with bindGiven: what --bind named, resolved (port unset)
    int maxClients = 0;        // 0: no limit
    int maxPerAddress = 0;     // 0: no limit
    // After about this many seconds a client that vanished without a word
    // is let go (TCP keepalive); 0: never. By default a minute when a limit
    // is set, so that vanished clients do not keep its places, else off.
    int keepAliveSeconds = 0;
    int sendThreads = 0;       // threads that share a big pass's sends; 0: the relay thread sends
    bool sendThreadsGiven = false;  // --send-threads was given, 0 too
    AccessList access;         // who may join; without --allow or --deny, anyone
    // --tls-cert and --tls-key: every client speaks TLS, with these
    // credentials, read once the options are checked; none loaded: plain TCP.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    TlsCredentials tlsCredentials;
    int maxHandshakes = MostHandshakesDefault;  // handshakes (TLS, WebSocket) under way at once
    // --websocket: browsers on this port too (0: none), and the pages
    // besides the relay's own whose browsers may join.
    std::uint16_t webSocketPort = 0;
    std::vector<std::string> webSocketOrigins;
    // --metrics: where the operator's view is served; none by default.
    bool metricsGiven = false;
    Endpoint metricsAddress;
    bool exitOnError = false;
    ClusterSettings cluster;   // no URLs: no cluster link
    bool tagTexts = false;     // text lines say whom their text came from
    bool timestamps = false;   // report lines begin with the time, in UTC
    bool showPorts = false;    // lines name a client as ADDRESS:PORT
};

// What the command line comes to: the options to run with, or the status to
// exit with at once, after help or the version (0) or after one line on
// standard error that names what was wrong (2).
struct CommandLine {
    Options options;
    bool run = true;
    int exitStatus = 0;
};

// Exit statuses.
constexpr int ExitUsage = 2;
constexpr int ExitStartUpFailed = 1;

CommandLine parseCommandLine(int argc, char** argv);

// Without --send-threads the relay thread sends every text alone, some 15 us
// a send: past this many clients a text waits tens of milliseconds for its
// last reader, and the operator is told so, once (docs/performance.md).
constexpr std::size_t CrowdedRoom = 1000;

// What the relay says as its room first grows past CrowdedRoom: a word on
// --send-threads when the operator gave none, else nothing.
CrowdNote crowdNoteFor(const Options& options);

}  // namespace quorvel
