#include "metrics/metricsServer.h"

#include "platform/process.h"
#include "platform/watch.h"

#include <system_error>
#include <thread>

namespace quorvel {
namespace {

std::string answer(const char* status, std::string_view contentType, std::string_view body) {
    std::string out = std::string("HTTP/1.1 ") + status + "\r\n";
    out += "Content-Type: ";
    out += contentType;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The request's head, up to its empty line, within its bounds; empty when
// it did not come whole in time.
std::string readHead(SOCKET s) {
    std::string head;
    const auto deadline = steadyNow() + MetricsRequestPatience;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MostMetricsRequestBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
        if (left <= 0 || !waitUntilReadable(s, static_cast<int>(left))) return {};
        int got = recv(s, buffer, static_cast<int>(sizeof buffer), 0);
        if (got <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

void serveOne(MetricsServer& server, SOCKET s) {
    std::string head = readHead(s);
    std::string out = head.empty() ? answer("400 Bad Request", "text/plain", "Bad request\n")
                                   : answerMetricsRequest(server, head);
    // Answers are small: the socket's buffer takes them whole.
    send(s, out.data(), static_cast<int>(out.size()), 0);
}

void metricsLoop(MetricsServer& server) {
    for (;;) {
        Endpoint peer;
        OwnedSocket accepted(acceptConnection(server.listenSocket.handle, peer));
        if (!accepted.valid()) {
            // A failing listening socket is not worth a spin.
            sleepAtLeast(std::chrono::milliseconds(100));
            continue;
        }
        serveOne(server, accepted.handle);
    }
}

}  // namespace

bool listenForMetrics(MetricsServer& server, std::string& whyNot) {
    server.listenSocket = OwnedSocket(openStreamSocket(server.address.family));
    const char* step = nullptr;
    if (!server.listenSocket.valid()) step = "Socket failed with error: ";
    else if (bindSocket(server.listenSocket.handle, server.address) == SOCKET_ERROR) step = "Bind failed with error: ";
    else if (listen(server.listenSocket.handle, 16) == SOCKET_ERROR) step = "Listen failed with error: ";
    if (step == nullptr) return true;
    whyNot = step + std::to_string(WSAGetLastError());
    return false;
}

bool serveMetrics(MetricsServer& server) {
    try {
        std::thread(metricsLoop, std::ref(server)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::string answerMetricsRequest(MetricsServer& server, std::string_view head) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t space = line.find(' ');
    std::size_t secondSpace = line.find(' ', space == std::string_view::npos ? space : space + 1);
    if (space == std::string_view::npos || secondSpace == std::string_view::npos) {
        return answer("400 Bad Request", "text/plain", "Bad request\n");
    }
    std::string_view method = line.substr(0, space);
    std::string_view target = line.substr(space + 1, secondSpace - space - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET") return answer("405 Method Not Allowed", "text/plain", "Only GET\n");
    if (target == "/metrics") {
        return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", exposition(server.sources));
    }
    if (target == "/healthz") {
        if (relayMakesPasses(server.sources.relay, HealthPatience)) return answer("200 OK", "text/plain", "ok\n");
        return answer("503 Service Unavailable", "text/plain", "the relay makes no passes\n");
    }
    return answer("404 Not Found", "text/plain", "Not found: /metrics or /healthz\n");
}

bool relayMakesPasses(RelayLoop& relay, std::chrono::milliseconds patience) {
    PassWaiters& waiters = relay.passWaiters;
    std::unique_lock<std::mutex> guard(waiters.lock);
    const std::uint64_t before = relay.counters.passes.load();
    ++waiters.waiting;
    wakeWatcher(relay.watch);
    const bool made =
        waiters.passMade.wait_for(guard, patience, [&] { return relay.counters.passes.load() != before; });
    --waiters.waiting;
    return made;
}

}  // namespace quorvel
