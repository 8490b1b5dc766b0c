// Connection attempts arriving in batches beside a light chat: how long a
// newcomer waits until the server serves it, how many give up waiting, and
// what the arrivals cost the chat's latency.
//
// A newcomer counts as served at its first relayed byte: the chat relays a
// text about every millisecond to everyone connected, so that byte comes
// soon after the server has taken the newcomer in, and a connect that the
// kernel completed while the server had not accepted yet does not count.
// Then the newcomer leaves again.

#include "chatRoom.h"
#include "connecting.h"
#include "latency.h"
#include "output.h"
#include "receivers.h"
#include "scenarios.h"
#include "senders.h"
#include "serverStats.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// Far below the descriptors the run may hold: a server that takes nobody in
// cannot make the newcomers take them all.
constexpr std::size_t MostOpenArrivals = 15000;

struct Arrival {
    int fd = -1;
    long long startNs = 0;
    long long connectedNs = -1;  // the handshake done
    long long servedNs = -1;     // the first relayed byte
    bool ended = false;
};

struct Arrivals {
    std::vector<Arrival> all;
    bool stay = false;         // served newcomers stay connected, never read, until the end
    std::vector<int> stayed;
    int watchSet = -1;
    std::size_t open = 0;
    std::size_t oldestOpen = 0;  // every arrival before it has ended
    long long timedOut = 0;
    long long refused = 0;
    long long notStarted = 0;
};

void endArrival(Arrivals& arrivals, Arrival& arrival) {
    if (arrival.fd >= 0) close(arrival.fd);
    arrival.ended = true;
    --arrivals.open;
}

void startArrival(Arrivals& arrivals, const sockaddr_in& server) {
    std::size_t index = arrivals.all.size();
    arrivals.all.emplace_back();
    Arrival& arrival = arrivals.all.back();
    arrival.startNs = nowNs();
    int fd = arrivals.open < MostOpenArrivals ? socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0) {
        arrival.ended = true;
        ++arrivals.notStarted;
        return;
    }
    arrival.fd = fd;
    ++arrivals.open;
    setIntOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    sockaddr_in source = sourceAddress(takeSourceIndex());
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.u64 = index;
    bool started = bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                   (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
                    errno == EINPROGRESS) &&
                   epoll_ctl(arrivals.watchSet, EPOLL_CTL_ADD, fd, &event) == 0;
    if (!started) {
        ++arrivals.refused;
        endArrival(arrivals, arrival);
    }
}

bool handshakeDone(Arrivals& arrivals, Arrival& arrival, std::size_t index) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(arrival.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
    arrival.connectedNs = nowNs();
    // Readable from now on only; writable it stays, and would be reported so at every wait.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = index;
    epoll_ctl(arrivals.watchSet, EPOLL_CTL_MOD, arrival.fd, &event);
    return true;
}

void takeEvent(Arrivals& arrivals, const epoll_event& event) {
    std::size_t index = static_cast<std::size_t>(event.data.u64);
    Arrival& arrival = arrivals.all[index];
    if (arrival.ended) return;
    if ((event.events & EPOLLIN) != 0) {
        char bytes[4096];
        ssize_t count = recv(arrival.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (count > 0) {
            arrival.servedNs = nowNs();
            if (arrival.connectedNs < 0) arrival.connectedNs = arrival.servedNs;
            if (arrivals.stay) {
                epoll_ctl(arrivals.watchSet, EPOLL_CTL_DEL, arrival.fd, nullptr);
                arrivals.stayed.push_back(arrival.fd);
                arrival.fd = -1;
            }
            endArrival(arrivals, arrival);
            return;
        }
        if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            ++arrivals.refused;  // let go before it was served
            endArrival(arrivals, arrival);
            return;
        }
    }
    bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    if (!failed && (event.events & EPOLLOUT) != 0 && arrival.connectedNs < 0) {
        failed = !handshakeDone(arrivals, arrival, index);
    }
    if (failed) {
        ++arrivals.refused;
        endArrival(arrivals, arrival);
    }
}

void expireArrivals(Arrivals& arrivals, long long timeoutNs) {
    long long now = nowNs();
    while (arrivals.oldestOpen < arrivals.all.size()) {
        Arrival& arrival = arrivals.all[arrivals.oldestOpen];
        if (!arrival.ended) {
            if (now - arrival.startNs < timeoutNs) return;
            ++arrivals.timedOut;
            endArrival(arrivals, arrival);
        }
        ++arrivals.oldestOpen;
    }
}

void awaitEvents(Arrivals& arrivals, Clock::time_point until) {
    epoll_event events[256];
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int timeoutMs = static_cast<int>(std::clamp<long long>(wait.count(), 0, 10));
    int count = epoll_wait(arrivals.watchSet, events, 256, timeoutMs);
    for (int i = 0; i < count; ++i) takeEvent(arrivals, events[i]);
}

// Starts a batch every interval until all have started, and waits until each
// is served, refused or out of time.
void arrive(const Options& options, const sockaddr_in& server, Arrivals& arrivals) {
    long long timeoutNs = static_cast<long long>(options.connectTimeoutMs) * 1000000;
    std::chrono::milliseconds interval(options.batchIntervalMs);
    Clock::time_point begin = Clock::now();
    Clock::time_point nextBatch = begin;
    int batches = (options.arrivals + options.arrivalBatch - 1) / options.arrivalBatch;
    Clock::time_point giveUp = begin + interval * batches + std::chrono::milliseconds(options.connectTimeoutMs) + 1s;
    int batch = 0;
    while (Clock::now() < giveUp && (batch < batches || arrivals.open > 0)) {
        if (batch < batches && Clock::now() >= nextBatch) {
            int count = std::min(options.arrivalBatch, options.arrivals - batch * options.arrivalBatch);
            for (int i = 0; i < count; ++i) {
                startArrival(arrivals, server);
                // What the first of a batch get is seen as it comes, not once the whole batch has started.
                if (i % 8 == 7) awaitEvents(arrivals, Clock::now());
            }
            ++batch;
            nextBatch = begin + interval * batch;
        }
        awaitEvents(arrivals, batch < batches ? nextBatch : Clock::now() + 10ms);
        expireArrivals(arrivals, timeoutNs);
    }
    for (Arrival& arrival : arrivals.all) {
        if (arrival.ended) continue;
        ++arrivals.timedOut;
        endArrival(arrivals, arrival);
    }
}

// From an arrival's start until the moment, in ms; never when it never came.
double millisecondsUntil(const Arrival& arrival, long long ns) {
    return ns >= 0 ? static_cast<double>(ns - arrival.startNs) / 1e6 : std::numeric_limits<double>::infinity();
}

void reportArrivals(const Arrivals& arrivals) {
    std::vector<double> servedMs;
    std::vector<double> handshakeMs;
    long long served = 0;
    for (const Arrival& arrival : arrivals.all) {
        served += arrival.servedNs >= 0 ? 1 : 0;
        servedMs.push_back(millisecondsUntil(arrival, arrival.servedNs));
        handshakeMs.push_back(millisecondsUntil(arrival, arrival.connectedNs));
    }
    long long started = static_cast<long long>(arrivals.all.size());
    // The pace of the starts: from the first to the last.
    long long spanNs = started > 1 ? arrivals.all.back().startNs - arrivals.all.front().startNs : 0;
    double seconds = static_cast<double>(spanNs) / 1e9;
    report("arrivalsStarted", started);
    report("arrivalsSeconds", seconds);
    report("arrivalsPerSecond", seconds > 0 ? static_cast<double>(started - 1) / seconds : 0.0);
    report("arrivalsServed", served);
    report("arrivalsTimedOut", arrivals.timedOut);
    report("arrivalsRefused", arrivals.refused);
    report("arrivalsNotStarted", arrivals.notStarted);
    report("arrivalsServedPercent", percentOf(static_cast<double>(served), static_cast<double>(started)));
    reportPercentilesMs("connect", servedMs);
    reportPercentilesMs("handshake", handshakeMs);
}

void measureArrivals(const Options& options, const sockaddr_in& server, const std::vector<int>& chat,
                     Receivers& receivers, TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample from = sampleServer(options.serverPids);
    std::atomic<bool> stop{false};
    std::chrono::milliseconds interval(options.intervalMs);
    std::thread chatter(sendChatter, std::cref(chat), book.sequencesPerSender, interval, Clock::now(), std::ref(book),
                        &stop);
    std::this_thread::sleep_for(500ms);  // the chat in its stride
    Arrivals arrivals;
    arrivals.watchSet = epoll_create1(EPOLL_CLOEXEC);
    arrivals.all.reserve(static_cast<std::size_t>(options.arrivals));
    arrivals.stay = options.stay != 0;
    long long beginNs = nowNs();
    if (arrivals.watchSet >= 0) arrive(options, server, arrivals);
    long long endNs = nowNs();
    if (arrivals.watchSet >= 0) close(arrivals.watchSet);
    closeAll(arrivals.stayed);
    stop.store(true);
    chatter.join();
    awaitTexts(receivers, sentCount(book) * (options.clients - 1), 2000ms, 15s);
    ServerSample to = sampleServer(options.serverPids);
    stopReceivers(receivers);
    reportArrivals(arrivals);
    // Only the chat's texts sent while newcomers arrived.
    reportLatency("chat", textsSentBetween(book, beginNs, endNs), mergedTally(receivers), options.clients - 1);
    reportServerCpu(from, to);
}

}  // namespace

int runArrivals(const Options& options, const sockaddr_in& server) {
    report("arrivals", static_cast<long long>(options.arrivals));
    report("stay", static_cast<long long>(options.stay));
    report("clients", static_cast<long long>(options.clients));
    report("receiversPerText", static_cast<long long>(options.clients - 1));
    // Rounds enough for the arrivals and their time-outs; the chat stops once they are done.
    int batches = (options.arrivals + options.arrivalBatch - 1) / options.arrivalBatch;
    int chatMs = batches * options.batchIntervalMs + options.connectTimeoutMs + 3000;
    withChatRoom(options, server, chatMs / options.intervalMs,
                 [&](const std::vector<int>& chat, Receivers& receivers, TextBook& book) {
                     measureArrivals(options, server, chat, receivers, book);
                 });
    return 0;
}

}  // namespace loadgen
