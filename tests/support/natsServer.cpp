#include "tests/support/natsServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Between two looks at something that has not happened yet.
constexpr int RetryMilliseconds = 20;

// Never below 0, because poll takes a negative timeout as waiting without end. Part of a
// millisecond counts as 0.
std::chrono::milliseconds left(Clock::time_point deadline) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(remaining, std::chrono::milliseconds(0));
}

// With no descriptors poll is just a sleep; without it, refused connects would make the wait loops
// spin.
void pauseBeforeRetry() {
    poll(nullptr, 0, RetryMilliseconds);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// Runs of blanks count as one separator, and a blank line gives an empty list, which takeItem
// checks for.
std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

// A send may take only part of the bytes, so the rest is tried again once the socket has room.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that ends the tests. After
// false, some bytes may already have gone out.
bool sendEvery(int fd, std::string_view bytes, std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, static_cast<int>(left(deadline).count())) <= 0) return false;
    }
    return true;
}

}  // namespace

NatsServer::NatsServer(const TestNetwork& network, const std::string& host, const std::vector<std::string>& routeHosts,
                       const std::vector<std::string>& extra)
    : launcher(network.launcher(host)), hostName(host), hostAddress(network.address(host)),
      testerAddress(TesterAddress), extraArguments(extra) {
    for (const std::string& other : routeHosts) routeAddresses.push_back(network.address(other));
    restart();
}

NatsServer::NatsServer(const std::string& loopbackAddress)
    : hostName("loopback"), hostAddress(loopbackAddress), testerAddress(loopbackAddress) {
    restart();
}

// The launcher's words come first, so that it runs nats-server as its own command. A server
// without routes gets no cluster arguments; two other hosts give two URLs on port 6222 joined by a
// comma.
std::vector<std::string> NatsServer::command() const {
    std::vector<std::string> whole = launcher;
    std::vector<std::string> own = {"nats-server", "-n", hostName, "-a", hostAddress, "-p", std::to_string(NatsClientPort),
                                    "-m", std::to_string(NatsMonitorPort)};
    whole.insert(whole.end(), own.begin(), own.end());
    whole.insert(whole.end(), extraArguments.begin(), extraArguments.end());
    if (routeAddresses.empty()) return whole;
    std::vector<std::string> routes;
    for (const std::string& address : routeAddresses) {
        routes.push_back("nats://" + address + ":" + std::to_string(NatsRoutePort));
    }
    std::vector<std::string> cluster = {"--cluster", "nats://" + hostAddress + ":" + std::to_string(NatsRoutePort),
                                        "--cluster_name", NatsClusterName, "--routes", joined(routes, ",")};
    whole.insert(whole.end(), cluster.begin(), cluster.end());
    return whole;
}

bool NatsServer::waitReady(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (running()) {
        // A connect that is refused comes back at once; one that is not
        // answered gives up with the deadline.
        NatsClient probe(hostAddress, NatsClientPort, testerAddress, std::min(left(deadline), 1000ms));
        if (probe.connected()) return true;
        if (left(deadline).count() == 0) return false;
        pauseBeforeRetry();
    }
    return false;
}

bool NatsServer::waitAnswering(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (running()) {
        NatsClient probe(hostAddress, NatsClientPort, testerAddress, std::min(left(deadline), 1000ms));
        if (!probe.serverInfo().empty()) return true;
        if (left(deadline).count() == 0) return false;
        pauseBeforeRetry();
    }
    return false;
}

std::optional<std::string> NatsServer::monitor(const std::string& path) {
    return httpGet(hostAddress, NatsMonitorPort, path, 5s, testerAddress);
}

std::optional<int> NatsServer::routeCount() {
    std::optional<std::string> body = monitor("/routez");
    if (!body) return std::nullopt;
    const std::string key = "\"num_routes\":";
    std::size_t at = body->find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(body->c_str() + at + key.size());
}

bool NatsServer::waitRoutes(int count, std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (running()) {
        // An empty optional equals no number, so an endpoint that does not answer is not taken for
        // one with 0 routes.
        if (routeCount() == count) return true;
        if (left(deadline).count() == 0) return false;
        pauseBeforeRetry();
    }
    return false;
}

void NatsServer::kill() {
    if (process) process->kill();
}

void NatsServer::restart() {
    // Killed first, because the assignment starts the new process before it lets go of the old
    // object, and both use the same ports.
    kill();
    process = std::make_unique<HostProcess>(command());
}

bool NatsServer::running() {
    return process && process->running();
}

std::string NatsServer::url() const {
    return "nats://" + hostAddress + ":" + std::to_string(NatsClientPort);
}

std::string NatsServer::log() const {
    return process ? process->output() : std::string();
}

NatsCluster::NatsCluster(const TestNetwork& network, const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) {
        std::vector<std::string> others;
        std::copy_if(hosts.begin(), hosts.end(), std::back_inserter(others),
                     [&](const std::string& other) { return other != host; });
        servers.push_back(std::make_unique<NatsServer>(network, host, others));
    }
}

// Both rounds share one deadline. Routes are counted once every server takes clients; with three
// servers each must report 2.
bool NatsCluster::waitReady(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    for (auto& server : servers) {
        if (!server->waitReady(left(deadline))) return false;
    }
    for (auto& server : servers) {
        if (!server->waitRoutes(static_cast<int>(servers.size()) - 1, left(deadline))) return false;
    }
    return true;
}

std::string NatsCluster::urls() const {
    std::vector<std::string> all;
    for (const auto& server : servers) all.push_back(server->url());
    return joined(all, ",");
}

std::string NatsCluster::log() const {
    std::string text;
    for (const auto& server : servers) text += "--- nats-server on " + server->host() + "\n" + server->log();
    return text;
}

NatsClient::NatsClient(const std::string& serverAddress, std::uint16_t port, const std::string& sourceAddress,
                       std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    Reach reach = Reach::Failed;
    fd = connectWithin(sourceAddress, serverAddress, port, patience, reach);
    if (fd < 0) {
        lastError = std::string("connect: ") + reachName(reach);
        return;
    }
    while (!infoSeen && pump(deadline)) {
    }
    if (!infoSeen) {
        if (lastError.empty()) lastError = "no INFO from the server";
        return;
    }
    // The PONG shows that the server accepted the CONNECT; a refusal brings -ERR, which takeItem
    // keeps in lastError.
    connectedOk = sendAll("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"quorvel-tester\"}\r\n") &&
                  flush(left(deadline));
}

NatsClient::~NatsClient() {
    if (fd >= 0) close(fd);
}

bool NatsClient::subscribe(const std::string& subject, const std::string& sid) {
    return sendAll("SUB " + subject + " " + sid + "\r\n");
}

bool NatsClient::unsubscribe(const std::string& sid) {
    return sendAll("UNSUB " + sid + "\r\n");
}

// The size counts the payload alone, not its closing line end: "hi" goes out with size 2. The
// payload may therefore hold line ends itself.
bool NatsClient::publish(const std::string& subject, std::string_view payload) {
    std::string frame = "PUB " + subject + " " + std::to_string(payload.size()) + "\r\n";
    frame.append(payload);
    frame += "\r\n";
    return sendAll(frame);
}

bool NatsClient::flush(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    // PONGs are counted, not flagged: after 3 so far, this waits for the fourth.
    int wanted = pongs + 1;
    if (!sendAll("PING\r\n")) return false;
    while (pongs < wanted && pump(deadline)) {
    }
    return pongs >= wanted;
}

std::optional<NatsMessage> NatsClient::nextMessage(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    // Stored messages come before the socket, so they are still handed out, oldest first, after
    // the connection has ended.
    while (messages.empty() && pump(deadline)) {
    }
    if (messages.empty()) return std::nullopt;
    NatsMessage message = std::move(messages.front());
    messages.pop_front();
    return message;
}

bool NatsClient::sendAll(std::string_view bytes) {
    // Returns before lastError is touched, so the reason the connection ended stays readable.
    if (fd < 0) return false;
    if (sendEvery(fd, bytes, NatsPatience)) return true;
    lastError = "send failed";
    return false;
}

// True means the caller may go on waiting, not that an item has come; false means the deadline
// passed or the connection is gone.
bool NatsClient::pump(Clock::time_point deadline) {
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left(deadline).count()));
    if (ready <= 0) return false;
    char bytes[65536];
    ssize_t count = ::recv(fd, bytes, sizeof bytes, 0);
    if (count <= 0) {
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        lastError = "the server ended the connection";
        close(fd);
        // Keeps the destructor from closing the descriptor twice and makes connected() false.
        fd = -1;
        return false;
    }
    buffer.append(bytes, static_cast<std::size_t>(count));
    while (takeItem()) {
    }
    return true;
}

// One protocol line, with a message's payload after it; false while the
// buffer holds no whole item.
bool NatsClient::takeItem() {
    // The buffer starts at an item's first byte, since each return of true removes exactly what
    // was taken.
    std::size_t end = buffer.find("\r\n");
    if (end == std::string::npos) return false;
    std::string line = buffer.substr(0, end);
    std::vector<std::string> parts = words(line);
    std::size_t taken = end + 2;
    const std::string verb = parts.empty() ? std::string() : parts[0];
    if (verb == "MSG" || verb == "HMSG") {
        // MSG subject sid [reply] size; HMSG subject sid [reply] header-size total-size
        std::size_t fields = verb == "MSG" ? 4 : 5;
        if (parts.size() != fields && parts.size() != fields + 1) {
            lastError = "unreadable: " + line;
            buffer.erase(0, taken);
            return true;
        }
        std::size_t total = std::strtoul(parts.back().c_str(), nullptr, 10);
        std::size_t headers = verb == "HMSG" ? std::strtoul(parts[parts.size() - 2].c_str(), nullptr, 10) : 0;
        // Nothing is removed yet, so the line is read again when more has come. "MSG a 1 5" takes
        // 11 bytes with its line end and needs 18 in the buffer.
        if (buffer.size() < taken + total + 2) return false;
        // HMSG's total includes its headers: sizes 12 and 17 leave a payload of 5 bytes. The
        // headers are dropped.
        NatsMessage message{parts[1], parts[2], parts.size() > fields ? parts[3] : std::string(),
                            buffer.substr(taken + headers, total - headers)};
        messages.push_back(std::move(message));
        taken += total + 2;
    } else if (verb == "PING") {
        sendAll("PONG\r\n");
    } else if (verb == "PONG") {
        ++pongs;
    } else if (verb == "INFO") {
        // Skips "INFO "; the minimum keeps substr from throwing on a bare INFO of four characters.
        info = line.substr(std::min<std::size_t>(5, line.size()));
        infoSeen = true;
    } else if (verb == "-ERR") {
        lastError = line;
    }
    buffer.erase(0, taken);
    return true;
}

std::optional<std::string> httpGet(const std::string& address, std::uint16_t port, const std::string& path,
                                   std::chrono::milliseconds patience, const std::string& source) {
    auto deadline = Clock::now() + patience;
    Reach reach = Reach::Failed;
    int fd = connectWithin(source, address, port, patience, reach);
    if (fd < 0) return std::nullopt;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    std::string response;
    bool whole = false;
    if (sendEvery(fd, request, left(deadline))) {
        char bytes[65536];
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left(deadline).count())) <= 0) break;
            ssize_t count = ::recv(fd, bytes, sizeof bytes, 0);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (count <= 0) {
                whole = count == 0;
                break;
            }
            response.append(bytes, static_cast<std::size_t>(count));
        }
    }
    close(fd);
    std::size_t bodyAt = response.find("\r\n\r\n");
    if (!whole || response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") > response.find("\r\n") ||
        bodyAt == std::string::npos) {
        return std::nullopt;
    }
    return response.substr(bodyAt + 4);
}

}  // namespace quorvel::testing
