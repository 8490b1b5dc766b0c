#pragma once
// The operator's view of a running relay over HTTP (--metrics ADDRESS:PORT):
// GET /metrics gives the figures (metrics/exposition.h), GET /healthz says
// whether the relay thread still makes passes (200, or 503 when it has made
// none for HealthPatience after being woken). Anything else is a 404 (a 405
// for another method). It has no authentication: it belongs on loopback or
// behind a firewall.
//
// It is served by a thread of its own, one request at a time, each bounded:
// at most MostMetricsRequestBytes of request, MetricsRequestPatience to
// send them, and one answer, after which the connection closes. The relay
// pass is never asked for anything but its counters.

#include "metrics/exposition.h"
#include "platform/endpoint.h"
#include "platform/ownedSocket.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel {

constexpr std::size_t MostMetricsRequestBytes = 4096;
constexpr std::chrono::seconds MetricsRequestPatience{5};
constexpr std::chrono::seconds HealthPatience{2};

struct MetricsServer {
    Endpoint address;
    OwnedSocket listenSocket;
    MetricsSources sources;
};

// Binds and listens on the server's address; false, and why in the form of
// a report line ("Bind failed with error: 10048"), when it cannot.
bool listenForMetrics(MetricsServer& server, std::string& whyNot);

// Serves the requests on a thread of its own. False when no thread could be
// made.
bool serveMetrics(MetricsServer& server);

// What a request's head comes to: the answer, whole, with its status line.
std::string answerMetricsRequest(MetricsServer& server, std::string_view head);

// Whether the relay thread makes a pass within patience once woken.
bool relayMakesPasses(RelayLoop& relay, std::chrono::milliseconds patience);

}  // namespace quorvel
